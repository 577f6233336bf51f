// The functions of lazy-functions.inc, each a jump through its slot. A slot
// first holds its function's stub, which hands the function's number to
// sonavel_lazy_bind: that opens the library on its first use, finds the
// function, writes it to the slot and returns it, and the stub jumps there
// with the caller's arguments (registers and stack) as they came. Later
// calls take the slot's jump alone. The names are hidden: a library the
// program exports its symbols to never binds to them instead of its own.
#if defined(__x86_64__) && defined(__ELF__)

// A file symbol of its own: without it the linked program files the stubs
// under the object before them, and they pass for that object's functions.
        .file   "lazy_libraries.S"

        .data
        .balign 8
        .globl  sonavel_lazy_slots
        .hidden sonavel_lazy_slots
sonavel_lazy_slots:
        .text

// The slots follow one another in .data in the list's order.
#define SONAVEL_LAZY_AT(fn, n)                  \
        .pushsection .data;                     \
.Lslot_##fn:                                    \
        .quad   .Lstub_##fn;                    \
        .popsection;                            \
        .globl  fn;                             \
        .hidden fn;                             \
        .type   fn, @function;                  \
fn:                                             \
        jmp     *.Lslot_##fn(%rip);             \
.Lstub_##fn:                                    \
        pushq   $n;                             \
        jmp     .Lbind;                         \
        .size   fn, .-fn;
#define SONAVEL_LAZY(lib, fn) SONAVEL_LAZY_AT(fn, __COUNTER__)
#include "lazy-functions.inc"
#undef SONAVEL_LAZY

// Entered with the function's number on the stack above the caller's
// return address: the stack is 16-byte aligned here. The argument
// registers (and %rax, the vector-register count of a variadic call) are
// kept across the bind.
.Lbind:
        pushq   %rdi
        pushq   %rsi
        pushq   %rdx
        pushq   %rcx
        pushq   %r8
        pushq   %r9
        pushq   %rax
        pushq   %r10
        subq    $128, %rsp
        movdqu  %xmm0, 0(%rsp)
        movdqu  %xmm1, 16(%rsp)
        movdqu  %xmm2, 32(%rsp)
        movdqu  %xmm3, 48(%rsp)
        movdqu  %xmm4, 64(%rsp)
        movdqu  %xmm5, 80(%rsp)
        movdqu  %xmm6, 96(%rsp)
        movdqu  %xmm7, 112(%rsp)
        movq    192(%rsp), %rdi
        call    sonavel_lazy_bind
        movq    %rax, %r11
        movdqu  0(%rsp), %xmm0
        movdqu  16(%rsp), %xmm1
        movdqu  32(%rsp), %xmm2
        movdqu  48(%rsp), %xmm3
        movdqu  64(%rsp), %xmm4
        movdqu  80(%rsp), %xmm5
        movdqu  96(%rsp), %xmm6
        movdqu  112(%rsp), %xmm7
        addq    $128, %rsp
        popq    %r10
        popq    %rax
        popq    %r9
        popq    %r8
        popq    %rcx
        popq    %rdx
        popq    %rsi
        popq    %rdi
        addq    $8, %rsp
        jmp     *%r11

#endif
        .section .note.GNU-stack,"",@progbits
