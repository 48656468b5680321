/* x86_64 (Windows): the first four arguments in rcx, rdx, r8, r9 with 32 bytes of home space
 * above the return address; the caller owns the stack. The stack pointer right after the call
 * is compared with the one at the call; rbx, rsi, rdi, rbp and r12 are the callee's to
 * preserve, and a callee that does not shows as a crash here. */
#include "call_cdecl.h"

__asm__(".text\n"
        ".globl velarv_call_cdecl\n"
        "velarv_call_cdecl:\n"
        "    pushq %rbp\n"
        "    movq %rsp, %rbp\n"
        "    pushq %rbx\n"
        "    pushq %rsi\n"
        "    pushq %rdi\n"
        "    pushq %r12\n"
        "    movq %rcx, %rax\n" /* function */
        "    movq %rdx, %rdi\n" /* count */
        "    movq %r8, %rsi\n"  /* args */
        "    movq %r9, %r12\n"  /* drift */
        "    subq $32, %rsp\n"  /* home space; 16-byte aligned at the call */
        "    movq %rsp, %rbx\n"
        "    xorl %ecx, %ecx\n"
        "    xorl %edx, %edx\n"
        "    xorl %r8d, %r8d\n"
        "    xorl %r9d, %r9d\n"
        "    cmpq $1, %rdi\n"
        "    jb 1f\n"
        "    movq (%rsi), %rcx\n"
        "    cmpq $2, %rdi\n"
        "    jb 1f\n"
        "    movq 8(%rsi), %rdx\n"
        "    cmpq $3, %rdi\n"
        "    jb 1f\n"
        "    movq 16(%rsi), %r8\n"
        "    cmpq $4, %rdi\n"
        "    jb 1f\n"
        "    movq 24(%rsi), %r9\n"
        "1:  call *%rax\n"
        "    movq %rsp, %rcx\n"
        "    subq %rbx, %rcx\n"
        "    movq %rcx, (%r12)\n"
        "    leaq -32(%rbp), %rsp\n"
        "    popq %r12\n"
        "    popq %rdi\n"
        "    popq %rsi\n"
        "    popq %rbx\n"
        "    popq %rbp\n"
        "    ret\n"
        ".globl velarv_wrong_callee_code\n"
        "velarv_wrong_callee_code:\n"
        "    popq %r11\n"
        "    addq $8, %rsp\n"
        "    movl $1, %eax\n"
        "    jmpq *%r11\n");

void velarv_wrong_callee_code(void);

void* velarv_wrong_callee(void) {
    return (void*)velarv_wrong_callee_code;
}
