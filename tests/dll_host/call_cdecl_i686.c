/* i686: arguments pushed right to left, the callee leaves them, the caller pops them. The
 * stack pointer right after the call is compared with the one at the call. ebx, esi, edi and
 * ebp are the callee's to preserve; a callee that does not shows as a crash here. */
#include "call_cdecl.h"

__asm__(".text\n"
        ".globl _velarv_call_cdecl\n"
        "_velarv_call_cdecl:\n"
        "    pushl %ebp\n"
        "    movl %esp, %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    movl 12(%ebp), %ecx\n" /* count */
        "    movl 16(%ebp), %esi\n" /* args */
        "    movl %esp, %edi\n"     /* before the arguments */
        "1:  testl %ecx, %ecx\n"
        "    jz 2f\n"
        "    decl %ecx\n"
        "    pushl (%esi,%ecx,4)\n"
        "    jmp 1b\n"
        "2:  movl %esp, %ebx\n" /* at the call */
        "    call *8(%ebp)\n"
        "    movl %esp, %ecx\n"
        "    subl %ebx, %ecx\n"
        "    movl %edi, %esp\n" /* the caller removes the arguments */
        "    movl 20(%ebp), %edx\n"
        "    movl %ecx, (%edx)\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n"
        ".globl _velarv_wrong_callee_code\n"
        "_velarv_wrong_callee_code:\n"
        "    movl $1, %eax\n"
        "    ret $8\n");

void velarv_wrong_callee_code(void);

void* velarv_wrong_callee(void) {
    return (void*)velarv_wrong_callee_code;
}
