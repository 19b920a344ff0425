/* The folders where the emulator publishes its USB endpoint. */
#include "libpocklet/emu_dir.h"
#include "libpocklet/internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *env_nonempty(const char *name)
{
    const char *value = getenv(name);
    return value != NULL && value[0] != '\0' ? value : NULL;
}

/* Appends `part` to the path in buffer, adding "/" only when the path is not
 * empty and does not already end with one. -1 when it does not fit. */
static int join(char *buffer, size_t size, const char *part)
{
    size_t used = strlen(buffer);
    const char *separator = used > 0 && buffer[used - 1] != '/' ? "/" : "";
    int written = snprintf(buffer + used, size - used, "%s%s", separator, part);
    return written < 0 || (size_t)written >= size - used ? -1 : 0;
}

static int copy_path(char *buffer, size_t size, const char *path)
{
    if (size == 0)
        return -1;
    buffer[0] = '\0';
    return join(buffer, size, path);
}

/* A folder that only `uid` can reach: a real folder (not a link), owned by
 * uid, with no group or other permission bits. */
static int is_private_folder(const char *path, uid_t uid)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

/* A folder of ours inside the private runtime folder, where it exists: a real
 * folder of uid that nobody else may write to. 1 when it is one or is missing. */
static int own_folder_or_missing(const char *path, uid_t uid)
{
    struct stat info;
    if (lstat(path, &info) != 0)
        return errno == ENOENT;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* The value of `variable` when it names a private folder of uid by an
 * absolute path; NULL (said in the log) when it is set but does not. */
static const char *private_folder_from(const char *variable, uid_t uid)
{
    const char *value = env_nonempty(variable);
    if (value == NULL)
        return NULL;
    if (value[0] == '/' && is_private_folder(value, uid))
        return value;
    pocklet_log("libpocklet: %s \"%s\" is not a private folder of this user; ignored\n", variable, value);
    return NULL;
}

int pocklet_private_runtime_dir(const char *fallback_parent, char *buffer, size_t size)
{
    uid_t uid = getuid();
    const char *tmpdir = private_folder_from("TMPDIR", uid);
    if (tmpdir != NULL)
        return copy_path(buffer, size, tmpdir);
    const char *xdg = private_folder_from("XDG_RUNTIME_DIR", uid);
    if (xdg != NULL)
        return copy_path(buffer, size, xdg);

    char leaf[64];
    snprintf(leaf, sizeof leaf, "pocklet-tessarine-%lu", (unsigned long)uid);
    if (copy_path(buffer, size, fallback_parent) != 0 || join(buffer, size, leaf) != 0)
        return -1;
    if (mkdir(buffer, 0700) == 0) {
        /* The creation mask may have taken owner bits away. */
        if (chmod(buffer, 0700) != 0)
            return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    /* Also when it existed already: a folder another user made first (or a
     * link planted in its place) must not be trusted. */
    if (!is_private_folder(buffer, uid)) {
        pocklet_log("libpocklet: runtime folder %s is not private to this user\n", buffer);
        return -1;
    }
    return 0;
}

int pocklet_emu_runtime_dir(const char *name, char *buffer, size_t size)
{
    if (name == NULL || buffer == NULL || size == 0)
        return -1;
    const char *home = env_nonempty("POCKLET_TESSARINE_HOME");
    if (home != NULL && home[0] != '/') {
        /* It would name another folder in each program's working folder. */
        pocklet_log("libpocklet: POCKLET_TESSARINE_HOME \"%s\" is not an absolute path; ignored\n", home);
        home = NULL;
    }
    int failed;
    if (home != NULL)
        failed = copy_path(buffer, size, home) || join(buffer, size, "runtime");
    else
        failed = pocklet_private_runtime_dir("/tmp", buffer, size) || join(buffer, size, "Pocklet Tessarine");
    if (failed || buffer[0] == '\0')
        return -1;
    /* The product folder and the program's, made by their programs: an
     * endpoint in one another user made or may change could be anyone's. */
    uid_t uid = getuid();
    int own = own_folder_or_missing(buffer, uid);
    if (own) {
        if (join(buffer, size, name) != 0)
            return -1;
        own = own_folder_or_missing(buffer, uid);
    }
    if (!own) {
        pocklet_log("libpocklet: runtime folder %s is not this user's own\n", buffer);
        return -1;
    }
    return 0;
}

int pocklet_emu_endpoint_dir(char *buffer, size_t size)
{
    const char *usb_dir = env_nonempty("VREL2_USB_DIR");
    if (usb_dir == NULL)
        return pocklet_emu_runtime_dir("vrel2", buffer, size);
    if (strlen(usb_dir) > POCKLET_EMU_MAX_USB_DIR)
        return -1;
    return copy_path(buffer, size, usb_dir);
}
