/*
 * kavu-element inside a C program: start the network-element emulator on a private unix
 * socket of this process, connect to its target like to any element, stop it.
 *
 * Contract
 * - kavu_emulator_start() serves topology_path (NULL: the built-in example network) and
 *   returns 0 with *emulator set; on failure it returns -1, leaves *emulator alone and, when
 *   error is non-null, writes a terminated one-line reason of at most error_size bytes.
 * - kavu_emulator_target() is "unix:PATH", valid until the emulator is stopped.
 * - kavu_emulator_stop() stops serving, removes the socket and its folder, releases the
 *   emulator and sets *emulator to NULL; NULL or a NULL handle is ignored.
 */
#ifndef KAVU_EMULATOR_H
#define KAVU_EMULATOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kavu_emulator_ kavu_emulator_t;

int kavu_emulator_start(const char *topology_path, kavu_emulator_t **emulator, char *error,
                        size_t error_size);
const char *kavu_emulator_target(const kavu_emulator_t *emulator);
void kavu_emulator_stop(kavu_emulator_t **emulator);

#ifdef __cplusplus
}
#endif

#endif /* KAVU_EMULATOR_H */
