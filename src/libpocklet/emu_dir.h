/*
 * The emulator's USB endpoint folder and the rule for its files, shared by
 * libpocklet's endpoint client and the emulator's endpoint server so that
 * both always meet in one folder and agree on which files are stale. Plain
 * C17 with C linkage and no libusb: the emulator links it without the USB
 * library. Every function runs on the caller's thread; none keeps state.
 *
 * The folder: VREL2_USB_DIR when set and not empty (1 to 1023 bytes; a longer
 * value names no folder), else the runtime folder of "vrel2"
 * (pocklet_emu_runtime_dir below).
 *
 * Its files: "<name>.sock", a UNIX stream socket, and "<name>.port", a regular
 * file holding a TCP port on 127.0.0.1, are endpoints. A publisher binds its
 * socket under "<pid>.bind" and renames it to "<pid>.sock" once it listens, so
 * an endpoint name never stands for a socket that refuses connections; the
 * ".bind" name is no endpoint.
 */
#ifndef LIBPOCKLET_EMU_DIR_H
#define LIBPOCKLET_EMU_DIR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* Longest VREL2_USB_DIR that names a folder. */
    POCKLET_EMU_MAX_USB_DIR = 1023,
    /* Longest path of a ".sock" endpoint (a socket address holds 108 bytes
     * with its terminator; 103 keeps every system's limit). */
    POCKLET_EMU_MAX_SOCK_PATH = 103
};

/* The endpoint folder (see above) into buffer. 0 when it fitted, else -1
 * (VREL2_USB_DIR too long, no private runtime folder, buffer too small). */
int pocklet_emu_endpoint_dir(char *buffer, size_t size);

/* 1 when the file name's last dot starts ".sock" or ".port", else 0. */
int pocklet_emu_is_endpoint_name(const char *name);

/* A connected, close-on-exec stream socket to the endpoint file at path, or
 * -1. On -1, *refused (when given) tells whether nothing listens behind the
 * file: a ".sock" whose connect was refused, or a ".port" whose loopback port
 * refused. A ".port" file is read only when it is a regular file (not a link),
 * without blocking. */
int pocklet_emu_connect_file(const char *path, int *refused);

/* The port in a ".port" file (0 when it holds none, or is no regular file). */
unsigned pocklet_emu_read_port_file(const char *path);

/* The stale-file rule, kept by clients while they search and by the emulator
 * before it publishes. Removes the file at path and gives 1 only when it
 * belongs to this user and nobody serves it: a UNIX socket named "*.sock"
 * whose connect is refused, a regular file named "*.port" holding a port whose
 * loopback connect is refused, or a socket named "<pid>.bind" whose process is
 * gone. Anything else stays (0): a link, a folder, a FIFO or a file that
 * merely carries the ending, a ".port" file holding no usable port, another
 * user's file. Only a regular file is ever opened, without following a link
 * and without blocking. */
int pocklet_emu_remove_if_stale(const char *path);

/* Writes the runtime folder of application `name` into buffer (the product
 * folders' runtime rule, which the emulator's own side keeps too):
 * POCKLET_TESSARINE_HOME "/runtime/" name when that variable holds an absolute
 * path (a relative one is ignored), else the private runtime folder
 * "/Pocklet Tessarine/" name. 0 when the path fitted (at least one byte, below
 * size), else -1; -1 also when the product folder or the program's exists
 * but is not a folder of the real user that nobody else may write to (a
 * link, another user's, or writable by others). */
int pocklet_emu_runtime_dir(const char *name, char *buffer, size_t size);

/* The suite's private runtime folder: TMPDIR, else XDG_RUNTIME_DIR, when it is
 * an absolute path naming a folder (not a link) owned by the real user with
 * mode 0700; else <fallback_parent>/
 * pocklet-tessarine-<uid>, created 0700 when missing and refused when it is
 * not a private folder of the real user. The library passes "/tmp"; tests
 * pass a scratch folder. 0 with the path in buffer, else -1. */
int pocklet_private_runtime_dir(const char *fallback_parent, char *buffer, size_t size);

/* The port number in the text of a ".port" file (its first `length` bytes):
 * optional white space, an optional "+", decimal digits; what follows the
 * digits is not looked at. 0 when the text holds no usable port. */
unsigned pocklet_parse_port_text(const char *text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
