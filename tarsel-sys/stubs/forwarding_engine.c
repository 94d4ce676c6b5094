/* A stand-in engine that forwards every export to the real library named by
 * TARSEL_FORWARD_LIB, except the calls a test scripts: a scripted call
 * returns the scripted status (a null pointer for exports that return one),
 * writes nothing through its arguments and leaves the scripted text as the
 * thread's last error until the next forwarded call. Forwarding jumps to the
 * real export with the caller's registers and stack untouched, so it works
 * for every signature (x86-64 System V). */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
#define TARSEL_ENTRY(name) FORWARD_INDEX_##name,
#include "tarsel_sys/entry_points.def"
#undef TARSEL_ENTRY
  FORWARD_COUNT
};

static const char* const forward_names[FORWARD_COUNT] = {
#define TARSEL_ENTRY(name) #name,
#include "tarsel_sys/entry_points.def"
#undef TARSEL_ENTRY
};

#define FORWARD_MAX_SCRIPTED 16

typedef struct ScriptedCall {
  int index;
  int64_t status;
  char error[512];
} ScriptedCall;

static pthread_mutex_t forward_lock = PTHREAD_MUTEX_INITIALIZER;
static void* forward_real[FORWARD_COUNT];
static ScriptedCall forward_queue[FORWARD_MAX_SCRIPTED];
static size_t forward_queued;
static size_t forward_calls[FORWARD_COUNT];

static __thread int64_t scripted_status;
static __thread int scripted_error_set;
static __thread char scripted_error[512];

static int64_t answer_scripted(void) { return scripted_status; }
static const char* last_error_of_script(void) { return scripted_error; }

static void* real_export(int index) {
  if (forward_real[index] != NULL) return forward_real[index];
  const char* path = getenv("TARSEL_FORWARD_LIB");
  void* handle = path != NULL ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
  void* address = handle != NULL ? dlsym(handle, forward_names[index]) : NULL;
  if (address == NULL) {
    fprintf(stderr, "forwarding engine: cannot reach %s in %s\n", forward_names[index], path ? path : "(unset)");
    abort(); /* test-only stand-in: a misconfigured test must stop loudly */
  }
  forward_real[index] = address;
  return address;
}

/* Called from every export's trampoline with the export's index; returns the
 * address to jump to with the caller's arguments. */
void* tarsel_forward_resolve(int64_t index) {
  void* target = NULL;
  pthread_mutex_lock(&forward_lock);
  ++forward_calls[index];
  if (index == FORWARD_INDEX_tarsel_last_error && scripted_error_set) {
    target = (void*)&last_error_of_script;
  } else {
    for (size_t i = 0; i < forward_queued; ++i) {
      if (forward_queue[i].index != index) continue;
      scripted_status = forward_queue[i].status;
      scripted_error_set = forward_queue[i].error[0] != '\0';
      memcpy(scripted_error, forward_queue[i].error, sizeof scripted_error);
      memmove(&forward_queue[i], &forward_queue[i + 1], (forward_queued - i - 1) * sizeof forward_queue[0]);
      --forward_queued;
      target = (void*)&answer_scripted;
      break;
    }
    if (target == NULL) {
      if (index != FORWARD_INDEX_tarsel_last_error) scripted_error_set = 0;
      target = real_export((int)index);
    }
  }
  pthread_mutex_unlock(&forward_lock);
  return target;
}

static int find_export(const char* name) {
  for (int i = 0; i < FORWARD_COUNT; ++i) {
    if (strcmp(forward_names[i], name) == 0) return i;
  }
  return -1;
}

/* The script interface, reached by tests through dlsym or ctypes. */
__attribute__((visibility("default"))) int32_t tarsel_forward_script(const char* export_name, int64_t status,
                                                                     const char* error) {
  const int index = find_export(export_name);
  if (index < 0 || (error != NULL && strlen(error) >= sizeof scripted_error)) return -1;
  pthread_mutex_lock(&forward_lock);
  int32_t result = -1;
  if (forward_queued < FORWARD_MAX_SCRIPTED) {
    ScriptedCall* call = &forward_queue[forward_queued++];
    call->index = index;
    call->status = status;
    snprintf(call->error, sizeof call->error, "%s", error != NULL ? error : "");
    result = 0;
  }
  pthread_mutex_unlock(&forward_lock);
  return result;
}

__attribute__((visibility("default"))) size_t tarsel_forward_calls(const char* export_name) {
  const int index = find_export(export_name);
  if (index < 0) return 0;
  pthread_mutex_lock(&forward_lock);
  const size_t calls = forward_calls[index];
  pthread_mutex_unlock(&forward_lock);
  return calls;
}

/* Scripted calls not yet asked for. */
__attribute__((visibility("default"))) size_t tarsel_forward_pending(void) {
  pthread_mutex_lock(&forward_lock);
  const size_t pending = forward_queued;
  pthread_mutex_unlock(&forward_lock);
  return pending;
}

/* The shared dispatcher: saves the argument registers, asks for the target
 * with the index in r11, restores them and jumps. */
__asm__(
    ".text\n"
    ".p2align 4\n"
    "tarsel_forward_dispatch:\n"
    "  push %rdi\n  push %rsi\n  push %rdx\n  push %rcx\n  push %r8\n  push %r9\n  push %rax\n"
    "  sub $128, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n  movdqu %xmm2, 32(%rsp)\n  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n"
    "  mov %r11, %rdi\n"
    "  call tarsel_forward_resolve\n"
    "  mov %rax, %r11\n"
    "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n  movdqu 32(%rsp), %xmm2\n  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n"
    "  add $128, %rsp\n"
    "  pop %rax\n  pop %r9\n  pop %r8\n  pop %rcx\n  pop %rdx\n  pop %rsi\n  pop %rdi\n"
    "  jmp *%r11\n");

/* Each export loads its index from a constant of its own and jumps to the
 * dispatcher. */
#define TARSEL_ENTRY(name)                                                                 \
  __attribute__((used, visibility("hidden"))) const int64_t forward_index_of_##name =      \
      FORWARD_INDEX_##name;                                                                \
  __asm__(".text\n.globl " #name "\n.type " #name ",@function\n" #name ":\n"                \
          "  movq forward_index_of_" #name "(%rip), %r11\n"                                \
          "  jmp tarsel_forward_dispatch\n");
#include "tarsel_sys/entry_points.def"
#undef TARSEL_ENTRY
