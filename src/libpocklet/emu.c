/* Client of the emulator's USB endpoint: the bulk-only transport carried as
 * request and reply messages over a UNIX-domain or loopback TCP socket. */
#include "libpocklet/internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum {
    HELLO_FIXED = 11,
    REQUEST_HEADER = 6,
    CBW_LENGTH = 31,
    CSW_LENGTH = 13,
    SOCKET_TIMEOUT_S = POCKLET_EMU_TIMEOUT_S,
    NAK_PAUSE_US = 500,
    NAME_BUFFER = 2048,
    MAX_BLOCKS = 0xFFFF,
    TRANSFER_FAILED = -1
};

/* How a whole send or receive ended. */
enum { IO_DONE = 0, IO_FAILED = -1, IO_TIMED_OUT = -2 };

int pocklet_emu_is(const pocklet_handheld *handle)
{
    return handle != NULL && handle->name != NULL && strncmp(handle->name, POCKLET_EMU_PREFIX, 4) == 0;
}

/* ---- Sockets ------------------------------------------------------------- */

static void set_socket_timeouts(int fd)
{
    struct timeval timeout = {.tv_sec = SOCKET_TIMEOUT_S, .tv_usec = 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

static int timed_out(void)
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

/* IO_DONE once all bytes are sent; IO_TIMED_OUT when the send time-out
 * passed; IO_FAILED when a send fails or moves nothing. The caller's process
 * may not ignore SIGPIPE, so every send says so itself. */
static int send_all(int fd, const void *data, size_t length)
{
    const uint8_t *bytes = data;
    while (length > 0) {
        ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && timed_out())
            return IO_TIMED_OUT;
        if (sent <= 0)
            return IO_FAILED;
        bytes += sent;
        length -= (size_t)sent;
    }
    return IO_DONE;
}

/* IO_DONE once exactly `length` bytes are in; IO_TIMED_OUT when the receive
 * time-out passed; IO_FAILED on end of stream or an error. */
static int recv_all(int fd, void *data, size_t length)
{
    uint8_t *bytes = data;
    while (length > 0) {
        ssize_t got = recv(fd, bytes, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && timed_out())
            return IO_TIMED_OUT;
        if (got <= 0)
            return IO_FAILED;
        bytes += got;
        length -= (size_t)got;
    }
    return IO_DONE;
}

/* Connects to one endpoint file with the transfer time-outs set. Gives the
 * socket or -1. */
static int emu_connect(const char *path)
{
    int fd = pocklet_emu_connect_file(path, NULL);
    if (fd >= 0)
        set_socket_timeouts(fd);
    return fd;
}

/* ---- Open and close -------------------------------------------------------- */

void pocklet_emu_close(pocklet_handheld *handle)
{
    if (handle == NULL)
        return;
    free(handle->unit);
    handle->unit = NULL;
    if (handle->emu == NULL)
        return;
    close(handle->emu->fd);
    free(handle->emu);
    handle->emu = NULL;
}

/* Connects the handle to its endpoint and reads the greeting. 0 when the handle is open,
 * else the POCKLET_SKIP_* reason it is not (*detail set for a version). */
static int emu_attach(pocklet_handheld *handle, int *detail)
{
    *detail = 0;
    int fd = emu_connect(handle->name + 4);
    if (fd < 0)
        return POCKLET_SKIP_NO_ANSWER;
    int reason = POCKLET_SKIP_CLOSED;
    uint8_t hello[HELLO_FIXED];
    uint8_t length_bytes[4];
    char *identity = NULL;
    const size_t prefix = strlen(POCKLET_EMU_UNIT_PREFIX);
    if (recv_all(fd, hello, sizeof hello) != 0)
        goto fail;
    if (memcmp(hello, POCKLET_EMU_MAGIC, 8) != 0) {
        pocklet_log("libpocklet: endpoint is not an vrel2 emulator (bad hello)\n");
        reason = POCKLET_SKIP_NOT_EMULATOR;
        goto fail;
    }
    unsigned version = pocklet_le16_read(hello + 8);
    if (version != POCKLET_EMU_VERSION) {
        pocklet_log("libpocklet: emulator endpoint protocol version %u not supported\n", version);
        reason = POCKLET_SKIP_VERSION;
        *detail = (int)version;
        goto fail;
    }
    if (recv_all(fd, length_bytes, sizeof length_bytes) != 0)
        goto fail;
    uint32_t identity_length = pocklet_le32_read(length_bytes);
    if (identity_length > POCKLET_EMU_MAX_IDENTITY) {
        reason = POCKLET_SKIP_NOT_EMULATOR;
        goto fail;
    }
    /* The identity names the unit: it becomes the handle's unit behind the prefix. */
    identity = malloc(prefix + identity_length + 1);
    if (identity == NULL || recv_all(fd, identity + prefix, identity_length) != 0)
        goto fail;
    memcpy(identity, POCKLET_EMU_UNIT_PREFIX, prefix);
    identity[prefix + identity_length] = '\0';
    pocklet_log("libpocklet: emulator endpoint identity: \"%s\"\n", identity + prefix);
    if ((hello[10] & 1) == 0) {
        pocklet_log("libpocklet: emulator at %s has its USB cable unplugged\n", handle->name);
        reason = POCKLET_SKIP_CABLE_UNPLUGGED;
        goto fail;
    }
    pocklet_emu_conn *conn = calloc(1, sizeof *conn);
    if (conn == NULL)
        goto fail;
    conn->fd = fd;
    handle->emu = conn;
    handle->unit = identity;
    return 0;
fail:
    free(identity);
    close(fd);
    return reason;
}

void pocklet_emu_open(pocklet_handheld *handle)
{
    if (!pocklet_emu_is(handle))
        return;
    pocklet_emu_close(handle);
    int detail;
    (void)emu_attach(handle, &detail);
}

int pocklet_emu_seek(pocklet_handheld *handle, int64_t offset)
{
    if (handle == NULL || handle->emu == NULL)
        return -1;
    handle->emu->lba = (uint32_t)(offset / POCKLET_SECTOR_SIZE);
    return 0;
}

/* ---- Transfers --------------------------------------------------------------- */

/* TRANSFER_FAILED for a send or receive that did not complete; one that timed
 * out gives the connection up. */
static int connection_failed(pocklet_emu_conn *conn, int io)
{
    if (io == IO_TIMED_OUT && !conn->timed_out) {
        conn->timed_out = 1;
        pocklet_log("libpocklet: emulator endpoint did not answer within %d s; giving the connection up\n",
                    SOCKET_TIMEOUT_S);
    }
    return TRANSFER_FAILED;
}

/* The result of a command that failed: -5 once the connection is given up. */
static int command_failed(const pocklet_emu_conn *conn)
{
    return conn->timed_out ? POCKLET_ERR_TIMED_OUT : -1;
}

/* One request and its reply, repeating the request while the endpoint says
 * Nak (up to the budget). Gives the reply status (Data with *received set to
 * the full packet length, of which at most `capacity` bytes are copied), or
 * -1 when the connection fails (or has been given up) or the reply is
 * malformed. */
static int emu_transfer(pocklet_emu_conn *conn, uint8_t token, const void *payload, size_t payload_length,
                        void *in, size_t capacity, size_t *received)
{
    uint8_t request[REQUEST_HEADER + POCKLET_EMU_PACKET];
    if (payload_length > POCKLET_EMU_PACKET || conn->timed_out)
        return TRANSFER_FAILED;
    request[0] = 1;
    request[1] = token;
    pocklet_le32_write(request + 2, (uint32_t)payload_length);
    if (payload_length > 0)
        memcpy(request + REQUEST_HEADER, payload, payload_length);
    for (int naks = 0;;) {
        int io = send_all(conn->fd, request, REQUEST_HEADER + payload_length);
        if (io != IO_DONE)
            return connection_failed(conn, io);
        uint8_t status;
        io = recv_all(conn->fd, &status, 1);
        if (io != IO_DONE)
            return connection_failed(conn, io);
        if (status == POCKLET_EMU_DATA) {
            uint8_t length_bytes[4];
            uint8_t packet[POCKLET_EMU_MAX_DATA];
            io = recv_all(conn->fd, length_bytes, sizeof length_bytes);
            if (io != IO_DONE)
                return connection_failed(conn, io);
            uint32_t length = pocklet_le32_read(length_bytes);
            if (length > POCKLET_EMU_MAX_DATA) {
                pocklet_log("libpocklet: oversized emulator response (%u bytes)\n", (unsigned)length);
                return TRANSFER_FAILED;
            }
            io = recv_all(conn->fd, packet, length);
            if (io != IO_DONE)
                return connection_failed(conn, io);
            if (in != NULL)
                memcpy(in, packet, length < capacity ? length : capacity);
            if (received != NULL)
                *received = length;
            return POCKLET_EMU_DATA;
        }
        if (status == POCKLET_EMU_NAK) {
            if (++naks >= POCKLET_EMU_NAK_BUDGET) {
                pocklet_log("libpocklet: emulator NAK retry budget exhausted\n");
                return POCKLET_EMU_NAK;
            }
            struct timespec pause = {.tv_sec = 0, .tv_nsec = NAK_PAUSE_US * 1000L};
            nanosleep(&pause, NULL);
            continue;
        }
        if (status > POCKLET_EMU_DETACHED)
            return TRANSFER_FAILED;
        return status;
    }
}

static void log_out_failure(int kind)
{
    if (kind == POCKLET_EMU_DETACHED)
        pocklet_log("libpocklet: bulk OUT failed: device detached (off the bus)\n");
    else
        pocklet_log("libpocklet: bulk OUT not accepted (kind %d)\n", kind);
}

static void log_in_failure(int kind)
{
    if (kind == POCKLET_EMU_DETACHED)
        pocklet_log("libpocklet: bulk IN failed: device detached (off the bus)\n");
    else
        pocklet_log("libpocklet: bulk IN failed (kind %d)\n", kind);
}

/* Gathers the status wrapper (it must arrive in one packet) and checks it
 * against the command's tag. 0 when the command succeeded, else -1. */
static int emu_read_csw(pocklet_emu_conn *conn, uint32_t tag)
{
    uint8_t csw[CSW_LENGTH];
    size_t have = 0;
    while (have < CSW_LENGTH) {
        uint8_t packet[POCKLET_EMU_MAX_DATA];
        size_t received = 0;
        int kind = emu_transfer(conn, POCKLET_EMU_TOKEN_IN, NULL, 0, packet, sizeof packet, &received);
        if (kind != POCKLET_EMU_DATA) {
            log_in_failure(kind);
            pocklet_log("libpocklet: short CSW (%zd bytes)\n", (ssize_t)have);
            return -1;
        }
        size_t take = received < CSW_LENGTH - have ? received : CSW_LENGTH - have;
        memcpy(csw + have, packet, take);
        have += take;
        if (received < POCKLET_EMU_PACKET)
            break;
    }
    if (have < CSW_LENGTH) {
        pocklet_log("libpocklet: short CSW (%zd bytes)\n", (ssize_t)have);
        return -1;
    }
    if (memcmp(csw, "USBS", 4) != 0) {
        pocklet_log("libpocklet: bad CSW signature\n");
        return -1;
    }
    if (pocklet_le32_read(csw + 4) != tag) {
        pocklet_log("libpocklet: CSW tag mismatch\n");
        return -1;
    }
    if (csw[12] != 0) {
        pocklet_log("libpocklet: CSW reports command failed (status %u)\n", (unsigned)csw[12]);
        return -1;
    }
    return 0;
}

/* Sends the command block wrapper of a READ(10) or WRITE(10) at the
 * connection's LBA. Gives the tag, or 0 when the endpoint did not accept it. */
static uint32_t send_cbw(pocklet_emu_conn *conn, int is_read, size_t length)
{
    uint32_t tag = ++conn->tag;
    uint32_t blocks = (uint32_t)((length + POCKLET_SECTOR_SIZE - 1) / POCKLET_SECTOR_SIZE);
    uint8_t cbw[CBW_LENGTH] = {0};
    memcpy(cbw, "USBC", 4);
    pocklet_le32_write(cbw + 4, tag);
    pocklet_le32_write(cbw + 8, (uint32_t)length);
    cbw[12] = is_read ? 0x80 : 0x00;
    cbw[14] = 10;
    cbw[15] = is_read ? 0x28 : 0x2A;
    cbw[17] = (uint8_t)(conn->lba >> 24);
    cbw[18] = (uint8_t)(conn->lba >> 16);
    cbw[19] = (uint8_t)(conn->lba >> 8);
    cbw[20] = (uint8_t)conn->lba;
    cbw[22] = (uint8_t)(blocks >> 8);
    cbw[23] = (uint8_t)blocks;
    int kind = emu_transfer(conn, POCKLET_EMU_TOKEN_OUT, cbw, sizeof cbw, NULL, 0, NULL);
    if (kind != POCKLET_EMU_ACK) {
        log_out_failure(kind);
        return 0;
    }
    return tag;
}

static int transfer_fits(size_t length)
{
    return length <= (size_t)INT_MAX && length <= (size_t)MAX_BLOCKS * POCKLET_SECTOR_SIZE;
}

int pocklet_emu_read(pocklet_handheld *handle, void *buffer, size_t length)
{
    pocklet_emu_conn *conn = handle != NULL ? handle->emu : NULL;
    if (conn == NULL || !transfer_fits(length))
        return -1;
    if (conn->timed_out)
        return POCKLET_ERR_TIMED_OUT;
    uint32_t tag = send_cbw(conn, 1, length);
    if (tag == 0)
        return command_failed(conn);
    uint8_t *out = buffer;
    size_t have = 0;
    while (have < length) {
        uint8_t packet[POCKLET_EMU_MAX_DATA];
        size_t received = 0;
        int kind = emu_transfer(conn, POCKLET_EMU_TOKEN_IN, NULL, 0, packet, sizeof packet, &received);
        if (kind != POCKLET_EMU_DATA) {
            log_in_failure(kind);
            return command_failed(conn);
        }
        size_t take = received < length - have ? received : length - have;
        memcpy(out + have, packet, take);
        have += take;
        if (received < POCKLET_EMU_PACKET)
            break;
    }
    if (emu_read_csw(conn, tag) != 0)
        return command_failed(conn);
    return (int)have;
}

int pocklet_emu_write(pocklet_handheld *handle, const void *buffer, size_t length)
{
    pocklet_emu_conn *conn = handle != NULL ? handle->emu : NULL;
    if (conn == NULL || !transfer_fits(length))
        return -1;
    if (conn->timed_out)
        return POCKLET_ERR_TIMED_OUT;
    uint32_t tag = send_cbw(conn, 0, length);
    if (tag == 0)
        return command_failed(conn);
    const uint8_t *in = buffer;
    for (size_t sent = 0; sent < length;) {
        size_t piece = length - sent < POCKLET_EMU_PACKET ? length - sent : POCKLET_EMU_PACKET;
        int kind = emu_transfer(conn, POCKLET_EMU_TOKEN_OUT, in + sent, piece, NULL, 0, NULL);
        if (kind != POCKLET_EMU_ACK) {
            log_out_failure(kind);
            return command_failed(conn);
        }
        sent += piece;
    }
    if (emu_read_csw(conn, tag) != 0)
        return command_failed(conn);
    return (int)length;
}

int pocklet_emu_socket(const pocklet_handheld *handle)
{
    return handle != NULL && pocklet_emu_is(handle) && handle->emu != NULL ? handle->emu->fd : -1;
}

/* ---- Discovery ------------------------------------------------------------------ */

int pocklet_emu_enumerate(pocklet_handheld ***list)
{
    if (list == NULL)
        return 0;
    *list = NULL;
    char folder[NAME_BUFFER];
    if (pocklet_emu_endpoint_dir(folder, sizeof folder) != 0)
        return 0;
    int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return 0;
    DIR *dir = fdopendir(folder_fd);
    if (dir == NULL) {
        close(folder_fd);
        return 0;
    }
    pocklet_handheld **found = NULL;
    size_t count = 0;
    size_t capacity = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (!pocklet_emu_is_endpoint_name(entry->d_name))
            continue;
        char name[NAME_BUFFER];
        size_t folder_length = strlen(folder);
        const char *separator = folder_length > 0 && folder[folder_length - 1] == '/' ? "" : "/";
        int written = snprintf(name, sizeof name, POCKLET_EMU_PREFIX "%s%s%s", folder, separator, entry->d_name);
        if (written < 0 || (size_t)written >= sizeof name)
            continue;
        pocklet_handheld *handle = pocklet_handheld_alloc(name);
        if (handle == NULL)
            continue;
        int detail;
        int reason = emu_attach(handle, &detail);
        if (reason == 0 && !pocklet_handheld_is_handheld(handle)) {
            pocklet_log("libpocklet: emulator at %s is not in USB mode; skipping\n", handle->name);
            reason = POCKLET_SKIP_NOT_IN_USB_MODE;
        }
        if (reason == 0) {
            if (pocklet_list_append(&found, &count, &capacity, handle) != 0)
                pocklet_handheld_destroy(handle);
            continue;
        }
        pocklet_report_skip(name, reason, detail);
        if (reason == POCKLET_SKIP_NO_ANSWER)
            (void)pocklet_emu_remove_if_stale(name + 4);
        pocklet_handheld_destroy(handle);
    }
    closedir(dir);
    *list = found;
    return (int)count;
}
