/* USB mass-storage bulk-only transport through libusb. */
#include "libpocklet/internal.h"

#include <libusb.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    ENDPOINT_OUT = 0x02,
    ENDPOINT_IN = 0x81,
    INTERFACE = 0,
    TIMEOUT_MS = POCKLET_USB_TIMEOUT_MS,
    CBW_LENGTH = 31,
    CSW_LENGTH = 13,
    RECOVERY_PAUSE_MS = POCKLET_USB_RECOVERY_PAUSE_MS,
    MAX_BLOCKS = 0xFFFF
};

/* Process-wide state; the library is driven by one thread at a time. */
static int usb_ready;
static uint32_t command_tag;
static char name_buffer[5];

static void shut_down_libusb(void)
{
    libusb_exit(NULL);
}

/* Initialises libusb's default context once. A failure leaves the flag clear
 * (the next call tries again) and USB simply shows no device. */
static int ensure_libusb(void)
{
    if (usb_ready)
        return 1;
    if (libusb_init(NULL) != 0) {
        pocklet_log("libpocklet: libusb initialisation failed\n");
        return 0;
    }
    atexit(shut_down_libusb);
    usb_ready = 1;
    return 1;
}

static int is_handheld_device(libusb_device *device)
{
    struct libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != 0) {
        pocklet_log("libpocklet: libusb_get_device_descriptor failed\n");
        return 0;
    }
    return descriptor.idVendor == POCKLET_USB_VENDOR_ID && descriptor.idProduct == POCKLET_USB_PRODUCT_ID;
}

static const char *format_name(libusb_device *device)
{
    snprintf(name_buffer, sizeof name_buffer, "%02X%02X", libusb_get_bus_number(device) & 0xFFu,
             libusb_get_device_address(device) & 0xFFu);
    return name_buffer;
}

int pocklet_platform_enumerate(pocklet_handheld ***list)
{
    if (list == NULL)
        return 0;
    *list = NULL;
    if (!ensure_libusb())
        return 0;
    libusb_device **devices = NULL;
    ssize_t device_count = libusb_get_device_list(NULL, &devices);
    if (device_count < 0)
        return 0;
    pocklet_handheld **found = calloc((size_t)device_count + 1, sizeof *found);
    if (found == NULL) {
        libusb_free_device_list(devices, 1);
        return POCKLET_ERR_IO;
    }
    int matched = 0;
    int identified = 0;
    for (ssize_t i = 0; i < device_count; ++i) {
        if (!is_handheld_device(devices[i]))
            continue;
        ++matched;
        /* A copy: opening formats other devices' names into the shared buffer. */
        char name[sizeof name_buffer];
        memcpy(name, format_name(devices[i]), sizeof name);
        pocklet_handheld *handle = pocklet_handheld_create(name);
        if (handle != NULL && pocklet_handheld_is_handheld(handle)) {
            found[identified++] = handle;
        } else {
            pocklet_report_skip(name, POCKLET_SKIP_USB_NOT_IDENTIFIED, 0);
            pocklet_handheld_destroy(handle);
        }
    }
    libusb_free_device_list(devices, 1);
    if (matched > 0 && identified == 0) {
        free(found);
        return POCKLET_ERR_NOT_ACCESSIBLE;
    }
    *list = found;
    return identified;
}

/* "usb:" and the device's serial number string ("usb:" alone without one): what tells one
 * handheld from another, while the name changes with the port. NULL when out of memory. */
static char *usb_unit(libusb_device *device, libusb_device_handle *usb)
{
    struct libusb_device_descriptor descriptor;
    unsigned char serial[256];
    int length = 0;
    if (libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.iSerialNumber != 0)
        length = libusb_get_string_descriptor_ascii(usb, descriptor.iSerialNumber, serial, (int)sizeof serial - 1);
    if (length < 0)
        length = 0;
    serial[length] = '\0';
    char *unit = malloc(sizeof "usb:" + (size_t)length);
    if (unit != NULL)
        snprintf(unit, sizeof "usb:" + (size_t)length, "usb:%s", (const char *)serial);
    return unit;
}

static void claim(pocklet_handheld *handle, libusb_device *device)
{
    libusb_device_handle *usb = NULL;
    if (libusb_open(device, &usb) != 0) {
        pocklet_log("libpocklet: libusb_open failed\n");
        return;
    }
    if (libusb_kernel_driver_active(usb, INTERFACE) == 1 && libusb_detach_kernel_driver(usb, INTERFACE) != 0) {
        pocklet_log("libpocklet: couldn't detach kernel driver\n");
        libusb_close(usb);
        return;
    }
    pocklet_log("libpocklet: claiming interface\n");
    if (libusb_claim_interface(usb, INTERFACE) != 0) {
        pocklet_log("libpocklet: cannot claim interface\n");
        libusb_close(usb);
        return;
    }
    pocklet_log("libpocklet: claimed interface\n");
    handle->usb = usb;
    handle->lba = 0;
    handle->unit = usb_unit(device, usb);
}

void pocklet_platform_open(pocklet_handheld *handle)
{
    if (handle == NULL || handle->name == NULL)
        return;
    handle->usb = NULL;
    handle->lba = 0;
    free(handle->unit);
    handle->unit = NULL;
    if (!ensure_libusb())
        return;
    libusb_device **devices = NULL;
    ssize_t device_count = libusb_get_device_list(NULL, &devices);
    if (device_count < 0)
        return;
    for (ssize_t i = 0; i < device_count; ++i) {
        if (is_handheld_device(devices[i]) && strcmp(format_name(devices[i]), handle->name) == 0) {
            claim(handle, devices[i]);
            break;
        }
    }
    libusb_free_device_list(devices, 1);
}

void pocklet_platform_close(pocklet_handheld *handle)
{
    if (handle == NULL)
        return;
    free(handle->unit);
    handle->unit = NULL;
    if (handle->usb == NULL)
        return;
    libusb_release_interface(handle->usb, INTERFACE);
    (void)libusb_attach_kernel_driver(handle->usb, INTERFACE);
    libusb_close(handle->usb);
    handle->usb = NULL;
}

int pocklet_platform_seek(pocklet_handheld *handle, int64_t offset)
{
    if (handle == NULL)
        return -1;
    handle->lba = (uint32_t)(offset / POCKLET_SECTOR_SIZE);
    return 0;
}

void *pocklet_platform_dma_alloc(size_t size)
{
    return malloc(size);
}

void pocklet_platform_dma_free(void *block)
{
    free(block);
}

/* How one pass of a command ended. */
typedef enum { PASS_DONE, PASS_FAILED, PASS_RECOVER, PASS_ERROR } pass_outcome;

static pass_outcome check_csw(const uint8_t *csw, int count, uint32_t tag)
{
    if (count != CSW_LENGTH) {
        pocklet_log("libpocklet: short CSW (%d bytes, expected %d)\n", count, CSW_LENGTH);
        return PASS_RECOVER;
    }
    if (memcmp(csw, "USBS", 4) != 0) {
        pocklet_log("libpocklet: bad CSW signature %02X %02X %02X %02X\n", csw[0], csw[1], csw[2], csw[3]);
        return PASS_RECOVER;
    }
    uint32_t got = pocklet_le32_read(csw + 4);
    if (got != tag) {
        pocklet_log("libpocklet: CSW tag mismatch (got %08X, expected %08X)\n", (unsigned)got, (unsigned)tag);
        return PASS_RECOVER;
    }
    if (csw[12] == 0)
        return PASS_DONE;
    if (csw[12] == 2) {
        pocklet_log("libpocklet: CSW phase error\n");
        return PASS_RECOVER;
    }
    pocklet_log("libpocklet: CSW reports command failed (status %u)\n", (unsigned)csw[12]);
    return PASS_FAILED;
}

static void build_cbw(uint8_t *cbw, uint32_t tag, uint32_t length, int is_read, uint32_t lba)
{
    uint32_t blocks = (length + POCKLET_SECTOR_SIZE - 1) / POCKLET_SECTOR_SIZE;
    memset(cbw, 0, CBW_LENGTH);
    memcpy(cbw, "USBC", 4);
    pocklet_le32_write(cbw + 4, tag);
    pocklet_le32_write(cbw + 8, length);
    cbw[12] = is_read ? 0x80 : 0x00;
    cbw[14] = 10;
    cbw[15] = is_read ? 0x28 : 0x2A;
    cbw[17] = (uint8_t)(lba >> 24);
    cbw[18] = (uint8_t)(lba >> 16);
    cbw[19] = (uint8_t)(lba >> 8);
    cbw[20] = (uint8_t)lba;
    cbw[22] = (uint8_t)(blocks >> 8);
    cbw[23] = (uint8_t)blocks;
}

/* libusb failures that the bulk-only reset recovery can cure. */
static pass_outcome classify(int code)
{
    return code == LIBUSB_ERROR_PIPE || code == LIBUSB_ERROR_TIMEOUT ? PASS_RECOVER : PASS_ERROR;
}

/* One pass: CBW, data stage, CSW. *code receives the libusb code of a failed
 * stage (or -1 for a rejected status) and *moved the data bytes moved. */
static pass_outcome run_pass(pocklet_handheld *handle, int is_read, uint8_t *data, int length, int *code,
                             int *moved)
{
    uint8_t cbw[CBW_LENGTH];
    uint32_t tag = ++command_tag;
    build_cbw(cbw, tag, (uint32_t)length, is_read, handle->lba);
    int sent = 0;
    *code = libusb_bulk_transfer(handle->usb, ENDPOINT_OUT, cbw, CBW_LENGTH, &sent, TIMEOUT_MS);
    if (*code != 0)
        return classify(*code);
    *moved = 0;
    *code = libusb_bulk_transfer(handle->usb, is_read ? ENDPOINT_IN : ENDPOINT_OUT, data, length, moved,
                                 TIMEOUT_MS);
    if (*code != 0)
        return classify(*code);
    uint8_t csw[CSW_LENGTH];
    int received = 0;
    *code = libusb_bulk_transfer(handle->usb, ENDPOINT_IN, csw, CSW_LENGTH, &received, TIMEOUT_MS);
    if (*code != 0)
        return classify(*code);
    *code = POCKLET_ERR_IO;
    return check_csw(csw, received, tag);
}

/* Bulk-Only Mass Storage Reset, then clear both halts. 0 or libusb's code. */
static int reset_recovery(pocklet_handheld *handle, int is_read)
{
    pocklet_log(is_read ? "libpocklet: recovering read\n" : "libpocklet: recovering write\n");
    pocklet_sleep_ms(RECOVERY_PAUSE_MS);
    int code = libusb_control_transfer(handle->usb, 0x21, 0xFF, 0, 0, NULL, 0, TIMEOUT_MS);
    if (code < 0) {
        pocklet_log(is_read ? "libpocklet: read reset failed (%d)\n" : "libpocklet: write reset failed (%d)\n",
                    code);
        return code;
    }
    (void)libusb_clear_halt(handle->usb, ENDPOINT_IN);
    (void)libusb_clear_halt(handle->usb, ENDPOINT_OUT);
    pocklet_sleep_ms(RECOVERY_PAUSE_MS);
    return 0;
}

static int run_command(pocklet_handheld *handle, int is_read, uint8_t *data, size_t length)
{
    if (handle == NULL || handle->usb == NULL)
        return POCKLET_ERR_IO;
    if (length > (size_t)MAX_BLOCKS * POCKLET_SECTOR_SIZE)
        return POCKLET_ERR_IO;
    /* A device that keeps stalling would otherwise hold the caller forever:
     * after the last allowed recovery the command fails with the error that
     * called for it. */
    for (int recoveries = 0;; ++recoveries) {
        int code = 0;
        int moved = 0;
        pass_outcome outcome = run_pass(handle, is_read, data, (int)length, &code, &moved);
        if (outcome == PASS_DONE)
            return moved < (int)length ? moved : (int)length;
        if (outcome != PASS_RECOVER || recoveries == POCKLET_USB_MAX_RECOVERIES)
            return code;
        int reset = reset_recovery(handle, is_read);
        if (reset != 0)
            return reset;
    }
}

int pocklet_platform_read(pocklet_handheld *handle, void *buffer, size_t length)
{
    return run_command(handle, 1, buffer, length);
}

int pocklet_platform_write(pocklet_handheld *handle, const void *buffer, size_t length)
{
    /* libusb takes a non-const buffer for both directions; an OUT transfer
     * only reads it. */
    return run_command(handle, 0, (uint8_t *)(uintptr_t)buffer, length);
}
