// alloc-counter: a malloc counter to load into a server with LD_PRELOAD. It counts every
// allocation (malloc, calloc, realloc, the aligned forms; operator new comes through malloc) and
// writes the running total, as decimal text, into the file named by ALLOC_COUNT_FILE every 20 ms,
// from a thread of its own that never allocates. Built and used by bench/count-allocations.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* p);

static atomic_ulong allocations;

void* malloc(size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_realloc(p, size);
}

void free(void* p)
{
    __libc_free(p);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    void* p = __libc_memalign(alignment, size);
    if (p == NULL)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

static void* reporter(void* arg)
{
    int fd = *(int*)arg;
    struct timespec pause = {0, 20 * 1000 * 1000};
    for (;;) {
        char text[32];
        int n = snprintf(text, sizeof text, "%020lu\n",
                         atomic_load_explicit(&allocations, memory_order_relaxed));
        if (pwrite(fd, text, (size_t)n, 0) < 0)
            return NULL;
        nanosleep(&pause, NULL);
    }
}

__attribute__((constructor)) static void start(void)
{
    static int fd = -1;
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (path == NULL || *path == '\0')
        return;
    // Child processes (scripts) inherit the preload: only the first process reports.
    unsetenv("ALLOC_COUNT_FILE");
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_create(&thread, &attributes, reporter, &fd);
    pthread_attr_destroy(&attributes);
}
