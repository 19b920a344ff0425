/*
 * libpocklet: reach a handheld's flash over USB mass storage or through an
 * emulator's USB endpoint.
 *
 * Plain C17 with C linkage. Every function runs on the caller's thread and
 * blocks it; the library starts no thread and takes no lock, so a handle (and
 * the process-wide USB state) must be driven by one thread at a time.
 *
 * Results are ints: zero or positive is success (for transfers the number of
 * bytes moved), negative is a failure code (POCKLET_ERR_*), and USB transfers
 * may also hand back libusb's own negative error codes unchanged.
 *
 * Client order: pocklet_handheld_create_all, pick a handle by its name,
 * pocklet_handheld_read_page / pocklet_handheld_write_page any number of
 * times, pocklet_handheld_destroy_all.
 *
 * This header is what programs call; the transports, the page protocol's
 * pieces and the wire constants are the library's own (libpocklet/internal.h).
 */
#ifndef LIBPOCKLET_POCKLET_H
#define LIBPOCKLET_POCKLET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
    POCKLET_OK = 0,
    /* Failed transfer, handle not open, allocation failure. */
    POCKLET_ERR_IO = -1,
    /* Sector buffer shorter than 512 bytes. */
    POCKLET_ERR_SECTOR_LENGTH = -2,
    /* Page buffer of the wrong length. */
    POCKLET_ERR_PAGE_LENGTH = -3,
    /* Enumeration only: a USB device with the handheld's numbers was present,
     * none could be identified, and no emulator endpoint was found. */
    POCKLET_ERR_NOT_ACCESSIBLE = -4,
    /* An emulator endpoint did not answer within its time-out (5 s). Its
     * connection is given up: every later transfer on the handle gives this
     * code at once, and page calls do not retry it. */
    POCKLET_ERR_TIMED_OUT = -5
};

/* ---- Emulator endpoints ------------------------------------------------- */

/* The endpoint protocol version this library speaks (POCKLET_SKIP_VERSION
 * reports another one), and the name prefix of an endpoint handle. */
enum { POCKLET_EMU_VERSION = 3 };
#define POCKLET_EMU_PREFIX "emu:"
/* How the unit of a handheld an emulator serves begins (see pocklet_handheld.unit). */
#define POCKLET_EMU_UNIT_PREFIX "emulator:"

/* ---- Types -------------------------------------------------------------- */

struct libusb_device_handle;
struct pocklet_emu_conn;

/* One handle on one handheld or emulator endpoint. */
typedef struct pocklet_handheld {
    /* Owned, NUL-terminated. A USB handheld is "%02X%02X" of bus number and
     * device address; an endpoint is "emu:" followed by its file's path. */
    char *name;
    /* Open libusb device handle, NULL when not open on USB. */
    struct libusb_device_handle *usb;
    /* Sector at which the next USB transfer starts (set by seek). */
    uint32_t lba;
    /* Owned endpoint connection, NULL when not open on an endpoint. */
    struct pocklet_emu_conn *emu;
    /* Owned, NUL-terminated; NULL while not open. What tells this unit from
     * others of its kind, unlike the name, which changes with the port or the
     * emulator's process: "emulator:" followed by the identity the endpoint's
     * greeting gave, or "usb:" followed by the device's serial number (nothing
     * after the colon for a device without one). */
    char *unit;
} pocklet_handheld;

/* ---- Handle API --------------------------------------------------------- */

/* New handle for `name` (copied), opened at once on the USB device or the
 * endpoint its name gives. Returned whether or not the open succeeded (an
 * unopened handle's transfers give -1); NULL only when memory runs out. */
pocklet_handheld *pocklet_handheld_create(const char *name);

/* Closes and frees the handle. NULL does nothing. */
void pocklet_handheld_destroy(pocklet_handheld *handle);

/* Finds every attached handheld and emulator endpoint. On success *list is a
 * NULL-terminated array owned by the caller (release with
 * pocklet_handheld_destroy_all) and the result is its length (0 with a list
 * holding only the terminator). -4 with *list NULL when handheld-numbered USB
 * devices were present but none could be identified and no endpoint exists. */
int pocklet_handheld_create_all(pocklet_handheld ***list);

/* Closes and frees every handle of the list, then the list. NULL does
 * nothing. */
void pocklet_handheld_destroy_all(pocklet_handheld **list);

/* 1 when sector 0 reads back whole with "SITRONIX" at 43..50 and "TM" at
 * 51..52, else 0. */
int pocklet_handheld_is_handheld(pocklet_handheld *handle);

/* Reads flash page `page` into dst (length > 512; callers pass 4096) through
 * the magic-sector protocol, retrying twice on -1. Gives the byte count of
 * the data transfer (length + 4), -3 for length <= 512, -1, -5 (an endpoint
 * stopped answering) or a libusb code. Takes at least 300 ms. */
int pocklet_handheld_read_page(pocklet_handheld *handle, uint32_t page, void *dst, size_t length);

/* Writes flash page `page` from src (length must be 4096), retrying twice on
 * -1 and verifying retried writes by reading back. Gives the byte count, -3
 * for a wrong length, -1, -5 (an endpoint stopped answering) or a libusb
 * code. Takes at least 400 ms. */
int pocklet_handheld_write_page(pocklet_handheld *handle, uint32_t page, const void *src,
                                size_t length);

/* ---- Candidates passed over ---------------------------------------------- */

/* Why enumeration passed over a candidate it found (`detail` is 0 unless said). */
enum {
    /* Endpoint file: nothing accepted a connection (a stale file is removed). */
    POCKLET_SKIP_NO_ANSWER = 1,
    /* Endpoint: the connection was closed before the greeting. The emulator serves one
     * client at a time and refuses users other than its own. */
    POCKLET_SKIP_CLOSED = 2,
    /* Endpoint: the greeting is not an emulator endpoint's. */
    POCKLET_SKIP_NOT_EMULATOR = 3,
    /* Endpoint: another protocol version; detail is that version. */
    POCKLET_SKIP_VERSION = 4,
    /* Endpoint: the emulator's USB cable is unplugged. */
    POCKLET_SKIP_CABLE_UNPLUGGED = 5,
    /* Endpoint: connected, but sector 0 does not identify a handheld (the emulated
     * handheld is not in its PC connection mode). */
    POCKLET_SKIP_NOT_IN_USB_MODE = 6,
    /* USB device with the handheld's numbers that could not be opened or identified. */
    POCKLET_SKIP_USB_NOT_IDENTIFIED = 7
};

/* Called once for each candidate enumeration passes over, on the enumerating thread, with
 * the name its handle would have ("emu:" + path, or bus and address). */
typedef void (*pocklet_skip_reporter)(const char *name, int reason, int detail);

/* Installs the reporter of pocklet_platform_enumerate and pocklet_emu_enumerate (and so of
 * pocklet_handheld_create_all); NULL, the start, reports nothing. Process-wide; the pointer
 * is read and written atomically. */
void pocklet_set_skip_reporter(pocklet_skip_reporter reporter);

/* ---- Enumerating one kind of candidate ---------------------------------- */

/* Identified USB handhelds (list as for create_all); 0 when libusb is
 * unavailable or cannot list devices; -4 when handheld-numbered devices were
 * present but none was identified. */
int pocklet_platform_enumerate(pocklet_handheld ***list);
/* Identified endpoint handhelds (list as for create_all); never negative.
 * Endpoint files found stale on the way are removed. */
int pocklet_emu_enumerate(pocklet_handheld ***list);
/* 1 when the handle's name begins with "emu:", else 0. */
int pocklet_emu_is(const pocklet_handheld *handle);
/* The socket of an endpoint handle's connection, else -1. Another thread may
 * shut a duplicate of it down (shutdown(2)) to end a transfer that blocks on
 * it; the library itself closes it only when the handle is closed. */
int pocklet_emu_socket(const pocklet_handheld *handle);

#ifdef __cplusplus
}
#endif

#endif
