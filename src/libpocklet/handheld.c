/* Handle API and the page protocol of magic sectors. */
#include "libpocklet/internal.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

enum {
    READ_PAGE_PREFIX = 4,
    PAGE_ATTEMPTS = POCKLET_PAGE_ATTEMPTS,
    RETRY_PAUSE_MS = POCKLET_PAGE_RETRY_PAUSE_MS
};

/* Largest transfer whose byte count still fits the int result. */
#define MAX_TRANSFER ((size_t)INT_MAX - POCKLET_SECTOR_SIZE)

pocklet_handheld *pocklet_handheld_alloc(const char *name)
{
    pocklet_handheld *handle = calloc(1, sizeof *handle);
    if (handle == NULL)
        return NULL;
    handle->name = strdup(name ? name : "");
    if (handle->name == NULL) {
        free(handle);
        return NULL;
    }
    return handle;
}

pocklet_handheld *pocklet_handheld_create(const char *name)
{
    pocklet_handheld *handle = pocklet_handheld_alloc(name);
    if (handle != NULL)
        pocklet_backend_open(handle);
    return handle;
}

void pocklet_handheld_destroy(pocklet_handheld *handle)
{
    if (handle == NULL)
        return;
    pocklet_backend_close(handle);
    free(handle->name);
    free(handle);
}

int pocklet_handheld_create_all(pocklet_handheld ***list)
{
    return pocklet_backend_enumerate(list);
}

void pocklet_handheld_destroy_all(pocklet_handheld **list)
{
    if (list == NULL)
        return;
    for (pocklet_handheld **it = list; *it != NULL; ++it)
        pocklet_handheld_destroy(*it);
    free(list);
}

int pocklet_handheld_read_sector(pocklet_handheld *handle, int sector, void *dst, size_t length)
{
    if (length < POCKLET_SECTOR_SIZE)
        return POCKLET_ERR_SECTOR_LENGTH;
    if (length > MAX_TRANSFER || sector < 0)
        return POCKLET_ERR_IO;
    size_t rounded = (length + POCKLET_SECTOR_SIZE - 1) / POCKLET_SECTOR_SIZE * POCKLET_SECTOR_SIZE;
    uint8_t *buffer = pocklet_backend_dma_alloc(rounded);
    if (buffer == NULL) {
        pocklet_log("pocklet_handheld_read_sector: allocation failed\n");
        return POCKLET_ERR_IO;
    }
    pocklet_backend_seek(handle, (int64_t)sector * POCKLET_SECTOR_SIZE);
    int result = pocklet_backend_read(handle, buffer, rounded);
    /* A transfer that delivers fewer bytes than asked leaves part of the
     * buffer unfilled; handing it out would pass stale bytes off as data. */
    if (result >= 0 && (size_t)result < rounded) {
        pocklet_log("pocklet_handheld_read_sector: short read (%d of %zu bytes)\n", result, rounded);
        result = POCKLET_ERR_IO;
    }
    if (result < 0)
        pocklet_log("pocklet_handheld_read_sector failed. [%d] %s\n", errno, strerror(errno));
    else
        memcpy(dst, buffer, length);
    pocklet_backend_dma_free(buffer);
    return result;
}

int pocklet_handheld_write_sector(pocklet_handheld *handle, int sector, const void *src, size_t length)
{
    if (length < POCKLET_SECTOR_SIZE)
        return POCKLET_ERR_SECTOR_LENGTH;
    if (length > MAX_TRANSFER || sector < 0)
        return POCKLET_ERR_IO;
    uint8_t *buffer = pocklet_backend_dma_alloc(length);
    if (buffer == NULL) {
        pocklet_log("pocklet_handheld_write_sector: allocation failed\n");
        return POCKLET_ERR_IO;
    }
    memcpy(buffer, src, length);
    pocklet_backend_seek(handle, (int64_t)sector * POCKLET_SECTOR_SIZE);
    int result = pocklet_backend_write(handle, buffer, length);
    if (result >= 0 && (size_t)result < length) {
        pocklet_log("pocklet_handheld_write_sector: short write (%d of %zu bytes)\n", result, length);
        result = POCKLET_ERR_IO;
    }
    if (result == POCKLET_ERR_IO)
        pocklet_log("pocklet_handheld_write_sector failed. [%d] %s\n", errno, strerror(errno));
    pocklet_backend_dma_free(buffer);
    return result;
}

/* Writes one command block to the command sector. Its result is not looked
 * at: the page transfer that follows decides. */
static void send_scsi(pocklet_handheld *handle, const uint8_t *lead, size_t lead_length)
{
    uint8_t *block = pocklet_backend_dma_alloc(POCKLET_SECTOR_SIZE);
    if (block == NULL) {
        pocklet_log("pocklet_handheld_send_scsi: allocation failed\n");
        return;
    }
    memset(block, 0, POCKLET_SECTOR_SIZE);
    memcpy(block, lead, lead_length);
    (void)pocklet_handheld_write_sector(handle, COMMAND_SECTOR, block, POCKLET_SECTOR_SIZE);
    pocklet_backend_dma_free(block);
}

static void send_begin(pocklet_handheld *handle)
{
    uint8_t lead = pocklet_scsi_write_filemarks_command();
    send_scsi(handle, &lead, 1);
}

static void send_end(pocklet_handheld *handle)
{
    uint8_t lead = pocklet_scsi_read_reverse_command();
    send_scsi(handle, &lead, 1);
}

static int read_page_attempt(pocklet_handheld *handle, uint32_t page, uint8_t *dst, size_t length,
                             uint8_t *scratch)
{
    send_begin(handle);
    pocklet_scsi_read_block block = pocklet_scsi_read_command(page);
    send_scsi(handle, block.bytes, sizeof block.bytes);
    int result = pocklet_handheld_read_sector(handle, READ_DATA_SECTOR, scratch, length + READ_PAGE_PREFIX);
    if (result >= 0)
        memcpy(dst, scratch + READ_PAGE_PREFIX, length);
    else
        pocklet_log("pocklet_handheld_read_sector failed in read_page. [%d] %s\n", errno, strerror(errno));
    send_end(handle);
    return result;
}

int pocklet_handheld_read_page(pocklet_handheld *handle, uint32_t page, void *dst, size_t length)
{
    if (length <= POCKLET_SECTOR_SIZE)
        return POCKLET_ERR_PAGE_LENGTH;
    if (length > MAX_TRANSFER - READ_PAGE_PREFIX)
        return POCKLET_ERR_IO;
    uint8_t *scratch = malloc(length + READ_PAGE_PREFIX);
    if (scratch == NULL) {
        pocklet_log("pocklet_handheld_read_page: allocation failed\n");
        return POCKLET_ERR_IO;
    }
    int result = read_page_attempt(handle, page, dst, length, scratch);
    for (int attempt = 2; result == POCKLET_ERR_IO && attempt <= PAGE_ATTEMPTS; ++attempt) {
        pocklet_log("pocklet_handheld_read_page: retrying page %d (attempt %d of %d)\n", (int)page, attempt,
                    PAGE_ATTEMPTS);
        pocklet_sleep_ms(RETRY_PAUSE_MS);
        result = read_page_attempt(handle, page, dst, length, scratch);
    }
    free(scratch);
    return result;
}

static int write_page_attempt(pocklet_handheld *handle, uint32_t page, const void *src)
{
    send_begin(handle);
    pocklet_scsi_write_block block = pocklet_scsi_write_command(page, POCKLET_PAGE_SIZE);
    send_scsi(handle, block.bytes, sizeof block.bytes);
    int result = pocklet_handheld_write_sector(handle, WRITE_DATA_SECTOR, src, POCKLET_PAGE_SIZE);
    send_end(handle);
    return result;
}

/* 1 when the page reads back equal to src. */
static int page_verifies(pocklet_handheld *handle, uint32_t page, const void *src, uint8_t *check)
{
    int read = pocklet_handheld_read_page(handle, page, check, POCKLET_PAGE_SIZE);
    if (read >= 0 && memcmp(check, src, POCKLET_PAGE_SIZE) == 0)
        return 1;
    pocklet_log("pocklet_handheld_write_page: verification of page %d failed; rewriting\n", (int)page);
    return 0;
}

int pocklet_handheld_write_page(pocklet_handheld *handle, uint32_t page, const void *src, size_t length)
{
    if (length != POCKLET_PAGE_SIZE)
        return POCKLET_ERR_PAGE_LENGTH;
    uint8_t *check = malloc(POCKLET_PAGE_SIZE);
    if (check == NULL) {
        pocklet_log("pocklet_handheld_write_page: allocation failed\n");
        return POCKLET_ERR_IO;
    }
    /* A first attempt that does not fail with -1 is final and not read back;
     * a retried write is trusted only once it reads back equal. */
    int result = write_page_attempt(handle, page, src);
    for (int attempt = 2; result == POCKLET_ERR_IO && attempt <= PAGE_ATTEMPTS; ++attempt) {
        pocklet_log("pocklet_handheld_write_page: retrying page %d (attempt %d of %d)\n", (int)page, attempt,
                    PAGE_ATTEMPTS);
        pocklet_sleep_ms(RETRY_PAUSE_MS);
        result = write_page_attempt(handle, page, src);
        if (result >= 0 && !page_verifies(handle, page, src, check))
            result = POCKLET_ERR_IO;
    }
    free(check);
    return result;
}

int pocklet_handheld_is_handheld(pocklet_handheld *handle)
{
    uint8_t *sector = malloc(POCKLET_SECTOR_SIZE);
    if (sector == NULL)
        return 0;
    int result = pocklet_handheld_read_sector(handle, 0, sector, POCKLET_SECTOR_SIZE);
    int identified = result >= POCKLET_SECTOR_SIZE && memcmp(sector + 43, "SITRONIX", 8) == 0 &&
                     memcmp(sector + 51, "TM", 2) == 0;
    free(sector);
    return identified;
}
