/* Library-private declarations shared by libpocklet's source files, its tests
 * and its benchmark: the page protocol's geometry and pieces, the endpoint
 * wire protocol, the backends behind a handle. Not part of the public header. */
#ifndef LIBPOCKLET_INTERNAL_H
#define LIBPOCKLET_INTERNAL_H

#include "libpocklet/emu_dir.h"
#include "libpocklet/pocklet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Geometry and protocol constants ---------------------------------- */

enum {
    POCKLET_SECTOR_SIZE = 512,
    POCKLET_PAGE_SIZE = 4096,
    /* Magic sectors of the page protocol. */
    COMMAND_SECTOR = 49,    /* command blocks are written here */
    WRITE_DATA_SECTOR = 51, /* page data to program is written here */
    READ_DATA_SECTOR = 88,  /* 4 leading bytes + page data are read here */
    /* USB identity of the handheld. */
    POCKLET_USB_VENDOR_ID = 0x1403,
    POCKLET_USB_PRODUCT_ID = 0x0001
};
#ifndef PAGE_SIZE
/* Some system headers define PAGE_SIZE as a macro (same value). */
enum { PAGE_SIZE = 4096 };
#endif

/* Emulated USB endpoint wire protocol. */
enum {
    POCKLET_EMU_MAX_IDENTITY = 4096,
    POCKLET_EMU_MAX_DATA = 512, /* largest Data reply the client accepts */
    POCKLET_EMU_PACKET = 64,    /* bulk packet size; shorter ends a stage */
    POCKLET_EMU_NAK_BUDGET = 2000
};
#define POCKLET_EMU_MAGIC "VREL2USB"

/* UsbToken of a request. */
enum { POCKLET_EMU_TOKEN_SETUP = 0, POCKLET_EMU_TOKEN_IN = 1, POCKLET_EMU_TOKEN_OUT = 2 };
/* UsbReply status byte. */
enum {
    POCKLET_EMU_ACK = 0,
    POCKLET_EMU_NAK = 1,
    POCKLET_EMU_STALL = 2,
    POCKLET_EMU_DATA = 3,
    POCKLET_EMU_DETACHED = 4
};

/* ---- Types ------------------------------------------------------------- */

/* One connection to an emulator endpoint. */
typedef struct pocklet_emu_conn {
    int fd;           /* connected socket, close-on-exec */
    uint32_t lba;     /* sector at which the next command starts */
    uint32_t tag;     /* last command tag; the first command carries 1 */
    /* Set once a send or receive timed out: a reply that comes later would be
     * taken for the answer to the next request, so the connection is given up. */
    int timed_out;
} pocklet_emu_conn;

/* Leading bytes of the read-page command block: 0x28, page big-endian. */
typedef struct pocklet_scsi_read_block {
    uint8_t bytes[5];
} pocklet_scsi_read_block;

/* Leading bytes of the write-page command block: 0x2A, page big-endian,
 * length big-endian. */
typedef struct pocklet_scsi_write_block {
    uint8_t bytes[9];
} pocklet_scsi_write_block;

/* ---- Sector transfers ---------------------------------------------------- */

/* Reads `length` bytes from sector `sector` (the transfer is rounded up to
 * whole sectors). Gives the bytes transferred, -2 for length < 512, -1 for a
 * failed or short transfer, or a libusb code. */
int pocklet_handheld_read_sector(pocklet_handheld *handle, int sector, void *dst, size_t length);

/* Writes `length` bytes at sector `sector` and pauses 100 ms. Gives the
 * length, -2 for length < 512, -1 for a failed or short transfer, or a
 * libusb code. */
int pocklet_handheld_write_sector(pocklet_handheld *handle, int sector, const void *src,
                                  size_t length);

/* ---- Backend dispatch (endpoint handles vs USB handles) ------------------ */

void pocklet_backend_open(pocklet_handheld *handle);
void pocklet_backend_close(pocklet_handheld *handle);
/* Bytes received or a negative code. */
int pocklet_backend_read(pocklet_handheld *handle, void *buffer, size_t length);
/* Bytes sent or a negative code; always pauses 100 ms afterwards. */
int pocklet_backend_write(pocklet_handheld *handle, const void *buffer, size_t length);
/* 0; -1 for an endpoint handle without a connection. */
int pocklet_backend_seek(pocklet_handheld *handle, int64_t offset);
void *pocklet_backend_dma_alloc(size_t size);
void pocklet_backend_dma_free(void *block);
/* USB handhelds first, then endpoints; see pocklet_handheld_create_all. */
int pocklet_backend_enumerate(pocklet_handheld ***list);

/* ---- Command-block builders --------------------------------------------- */

pocklet_scsi_read_block pocklet_scsi_read_command(uint32_t page);
pocklet_scsi_write_block pocklet_scsi_write_command(uint32_t page, uint32_t length);
uint8_t pocklet_scsi_write_filemarks_command(void); /* 0x80: begin */
uint8_t pocklet_scsi_read_reverse_command(void);    /* 0x81: end */

/* ---- Byte order, sleep, log ---------------------------------------------- */

uint16_t pocklet_le16_read(const void *p);
uint32_t pocklet_le32_read(const void *p);
void pocklet_le32_write(void *p, uint32_t value);
/* Sleeps the whole time, resuming after signals. */
void pocklet_sleep_ms(unsigned milliseconds);
/* printf-style line to standard error while the verbosity flag is set. */
void pocklet_log(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* ---- USB bulk-only transport ---------------------------------------------- */

void pocklet_platform_open(pocklet_handheld *handle);
void pocklet_platform_close(pocklet_handheld *handle);
/* 0; the LBA becomes offset / 512. */
int pocklet_platform_seek(pocklet_handheld *handle, int64_t offset);
/* Bytes received (at most length), -1, or a libusb code. */
int pocklet_platform_read(pocklet_handheld *handle, void *buffer, size_t length);
/* Bytes sent (at most length), -1, or a libusb code. */
int pocklet_platform_write(pocklet_handheld *handle, const void *buffer, size_t length);
void *pocklet_platform_dma_alloc(size_t size);
void pocklet_platform_dma_free(void *block);

/* ---- Emulator endpoint client --------------------------------------------- */

void pocklet_emu_open(pocklet_handheld *handle);
void pocklet_emu_close(pocklet_handheld *handle);
/* Bytes received, -1, or POCKLET_ERR_TIMED_OUT once the connection is given up. */
int pocklet_emu_read(pocklet_handheld *handle, void *buffer, size_t length);
/* The length, -1, or POCKLET_ERR_TIMED_OUT once the connection is given up. */
int pocklet_emu_write(pocklet_handheld *handle, const void *buffer, size_t length);
/* 0 with the LBA set to offset / 512; -1 without a connection. */
int pocklet_emu_seek(pocklet_handheld *handle, int64_t offset);

/* Library-wide verbosity flag: diagnostics are written only while it is
 * non-zero. It starts at 0 and no operation of the library changes it. */
extern int pocklet_verbose;

/* The pause after every write to the device, in milliseconds: 100, which the
 * handheld's firmware needs. Only tests that drive long transfers through the
 * emulator shorten it. */
extern unsigned pocklet_write_pause_ms;

/* Most reset-recovery passes one USB command may take before it fails with
 * the error that called for the last one. */
enum { POCKLET_USB_MAX_RECOVERIES = 3 };

/* The waits and retries that decide how long one page call can block: a
 * program that waits for another process's page call bounds its wait above
 * what these allow. */
enum {
    POCKLET_USB_TIMEOUT_MS = 1000,       /* each bulk transfer and the reset request */
    POCKLET_USB_RECOVERY_PAUSE_MS = 250, /* before and after the reset of a recovery */
    POCKLET_PAGE_ATTEMPTS = 3,           /* a page read or write retried on -1 */
    POCKLET_PAGE_RETRY_PAUSE_MS = 50,
    POCKLET_EMU_TIMEOUT_S = 5            /* each send and receive on an endpoint */
};

/* A new, unopened handle for `name` (copied); NULL when memory runs out.
 * pocklet_handheld_create is this followed by pocklet_backend_open. */
pocklet_handheld *pocklet_handheld_alloc(const char *name);

/* Passes a skipped candidate to the installed reporter, if any. */
void pocklet_report_skip(const char *name, int reason, int detail);

/* Grows a NULL-terminated handle list by one element (capacity starts at 8
 * and doubles). 0 on success, -1 when memory runs out. */
int pocklet_list_append(pocklet_handheld ***list, size_t *count, size_t *capacity,
                        pocklet_handheld *handle);

#ifdef __cplusplus
}
#endif

#endif
