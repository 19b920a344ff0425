/* Dispatch between the USB transport and the emulator endpoint client. */
#include "libpocklet/internal.h"

#include <stdlib.h>

unsigned pocklet_write_pause_ms = 100;

void pocklet_backend_open(pocklet_handheld *handle)
{
    if (pocklet_emu_is(handle))
        pocklet_emu_open(handle);
    else
        pocklet_platform_open(handle);
}

void pocklet_backend_close(pocklet_handheld *handle)
{
    if (pocklet_emu_is(handle))
        pocklet_emu_close(handle);
    else
        pocklet_platform_close(handle);
}

int pocklet_backend_read(pocklet_handheld *handle, void *buffer, size_t length)
{
    return pocklet_emu_is(handle) ? pocklet_emu_read(handle, buffer, length)
                                  : pocklet_platform_read(handle, buffer, length);
}

int pocklet_backend_write(pocklet_handheld *handle, const void *buffer, size_t length)
{
    int result = pocklet_emu_is(handle) ? pocklet_emu_write(handle, buffer, length)
                                        : pocklet_platform_write(handle, buffer, length);
    /* The handheld's firmware needs the pause after every write to the
     * device, whatever the write's outcome. */
    pocklet_sleep_ms(pocklet_write_pause_ms);
    return result;
}

int pocklet_backend_seek(pocklet_handheld *handle, int64_t offset)
{
    return pocklet_emu_is(handle) ? pocklet_emu_seek(handle, offset) : pocklet_platform_seek(handle, offset);
}

void *pocklet_backend_dma_alloc(size_t size)
{
    return pocklet_platform_dma_alloc(size);
}

void pocklet_backend_dma_free(void *block)
{
    pocklet_platform_dma_free(block);
}

static size_t list_length(pocklet_handheld **list)
{
    size_t n = 0;
    while (list != NULL && list[n] != NULL)
        ++n;
    return n;
}

int pocklet_backend_enumerate(pocklet_handheld ***list)
{
    if (list == NULL)
        return POCKLET_ERR_IO;
    *list = NULL;
    pocklet_handheld **usb = NULL;
    pocklet_handheld **emu = NULL;
    int usb_count = pocklet_platform_enumerate(&usb);
    (void)pocklet_emu_enumerate(&emu);
    /* Count what the lists hold rather than trusting the results: the
     * handles are what must be handed over or released. */
    size_t from_usb = usb_count > 0 ? list_length(usb) : 0;
    size_t from_emu = list_length(emu);
    size_t total = from_usb + from_emu;
    if (total == 0) {
        pocklet_handheld_destroy_all(usb);
        pocklet_handheld_destroy_all(emu);
        if (usb_count < 0)
            return usb_count;
        *list = calloc(1, sizeof **list);
        return *list ? 0 : POCKLET_ERR_IO;
    }
    pocklet_handheld **joined = calloc(total + 1, sizeof *joined);
    if (joined == NULL) {
        pocklet_handheld_destroy_all(usb);
        pocklet_handheld_destroy_all(emu);
        return POCKLET_ERR_IO;
    }
    for (size_t i = 0; i < from_usb; ++i)
        joined[i] = usb[i];
    for (size_t i = 0; i < from_emu; ++i)
        joined[from_usb + i] = emu[i];
    free(usb);
    free(emu);
    *list = joined;
    return (int)total;
}
