/* One call into a library the way a cdecl host makes it: the arguments go on the stack (or
 * into the argument registers of x86_64), the caller takes them off again. *drift gets how
 * far the callee moved the stack pointer: 0 for a cdecl callee; a callee that removes its own
 * arguments (stdcall) moves it by their size. One source per processor, chosen by CMake. */
#ifndef VELARV_CALL_CDECL_H
#define VELARV_CALL_CDECL_H

#include <stdint.h>

#define VELARV_CALL_MAX_ARGS 4

/* At most VELARV_CALL_MAX_ARGS pointer-sized integer arguments; returns the raw result
 * register (a 16-bit result is in its low 16 bits). */
uintptr_t velarv_call_cdecl(void* function, int count, const uintptr_t* args, intptr_t* drift);

/* A callee that takes 8 bytes off the stack on its way out, as a stdcall function with two
 * arguments does: velarv_call_cdecl must report a drift of 8 for it. */
void* velarv_wrong_callee(void);

#endif
