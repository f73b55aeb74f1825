/* The floor for reading a file list: open, read to the end and close every file, nothing else.
 *
 *   floor_read LIST THREADS REPEATS
 *
 * LIST holds NUL-terminated paths. THREADS threads claim files from a shared counter. Prints the
 * best wall time of REPEATS passes in milliseconds and the bytes read in one pass.
 *
 * Built with -DHASH_BLOCKS, each thread also feeds every block it reads into an XXH3-128 state
 * (xxHash's streaming hash, inlined and compiled with the flags given) as soon as it has read it:
 * the floor for digesting a file by reading and hashing in one thread. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifdef HASH_BLOCKS
#define XXH_INLINE_ALL
#include <xxhash.h>
#endif

/* The read size (bytes); cc -DREAD_BLOCK=N builds another. */
#ifndef READ_BLOCK
#define READ_BLOCK 131072
#endif
enum { BLOCK = READ_BLOCK, MAX_THREADS = 64 };

static char** paths;
static size_t count;
static atomic_size_t next_index;
static atomic_ullong total_bytes;
#ifdef HASH_BLOCKS
/* Every digest goes into it, so that the compiler cannot drop the hashing. */
atomic_ullong digest_bits;
#endif

static void load_list(const char* file) {
  FILE* in = fopen(file, "rb");
  if (in == NULL) {
    perror(file);
    exit(1);
  }
  fseek(in, 0, SEEK_END);
  const long length = ftell(in);
  fseek(in, 0, SEEK_SET);
  char* bytes = malloc((size_t)length + 1);
  if (bytes == NULL || fread(bytes, 1, (size_t)length, in) != (size_t)length)
    exit(1);
  fclose(in);
  for (long i = 0; i < length; i++)
    count += bytes[i] == '\0';
  paths = malloc(count * sizeof *paths);
  char* start = bytes;
  for (size_t i = 0; i < count; i++) {
    paths[i] = start;
    start += strlen(start) + 1;
  }
}

static void* read_files(void* unused) {
  (void)unused;
  static _Thread_local _Alignas(64) char block[BLOCK];
  unsigned long long bytes = 0;
  for (;;) {
    const size_t i = atomic_fetch_add(&next_index, 1);
    if (i >= count)
      break;
    const int fd = open(paths[i], O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0)
      continue;
#ifdef HASH_BLOCKS
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
#endif
    ssize_t got;
    while ((got = read(fd, block, BLOCK)) > 0 || (got < 0 && errno == EINTR)) {
      if (got <= 0)
        continue;
      bytes += (unsigned long long)got;
#ifdef HASH_BLOCKS
      XXH3_128bits_update(&state, block, (size_t)got);
#endif
    }
    close(fd);
#ifdef HASH_BLOCKS
    atomic_fetch_xor(&digest_bits, XXH3_128bits_digest(&state).low64);
#endif
  }
  atomic_fetch_add(&total_bytes, bytes);
  return NULL;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor_read LIST THREADS REPEATS\n");
    return 2;
  }
  load_list(argv[1]);
  int threads = atoi(argv[2]);
  if (threads < 1)
    threads = 1;
  if (threads > MAX_THREADS)
    threads = MAX_THREADS;
  const int repeats = atoi(argv[3]) > 0 ? atoi(argv[3]) : 1;
  double best = 1e30;
  unsigned long long bytes = 0;
  for (int r = 0; r < repeats; r++) {
    atomic_store(&next_index, 0);
    atomic_store(&total_bytes, 0);
    pthread_t ids[MAX_THREADS];
    const double start = now_ms();
    for (int t = 0; t < threads; t++)
      pthread_create(&ids[t], NULL, read_files, NULL);
    for (int t = 0; t < threads; t++)
      pthread_join(ids[t], NULL);
    const double elapsed = now_ms() - start;
    if (elapsed < best)
      best = elapsed;
    bytes = atomic_load(&total_bytes);
  }
  printf("%.3f %llu\n", best, bytes);
  return 0;
}
