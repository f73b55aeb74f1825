/* The floor for checking a tree by stat: lstat every listed path with 4 threads, each taking the
 * next chunk of 64 paths from a shared counter, as cacheOpen's lanes do. Paths are relative to
 * ROOT and opened against a descriptor of it (fstatat with AT_SYMLINK_NOFOLLOW).
 *
 *   lstat_floor ROOT LIST RUNS
 *   LIST holds the paths, each followed by a NUL byte. Prints the median and the best run in ms. */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kThreads = 4, kChunk = 64 };

static int root;
static char** paths;
static size_t count;
static atomic_size_t next;
static atomic_size_t failures;

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void* lane(void* unused) {
  (void)unused;
  struct stat info;
  for (;;) {
    const size_t start = atomic_fetch_add(&next, kChunk);
    if (start >= count)
      return NULL;
    const size_t end = start + kChunk < count ? start + kChunk : count;
    for (size_t i = start; i < end; i++) {
      if (fstatat(root, paths[i], &info, AT_SYMLINK_NOFOLLOW) != 0)
        atomic_fetch_add(&failures, 1);
    }
  }
}

static int compareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FILE* file = fopen(argv[2], "rb");
  const int runs = atoi(argv[3]);
  if (root < 0 || file == NULL || runs < 1)
    return 1;
  fseek(file, 0, SEEK_END);
  const long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  char* list = malloc(size + 1);
  if (list == NULL || fread(list, 1, size, file) != (size_t)size)
    return 1;
  fclose(file);
  for (long i = 0; i < size; i++)
    count += list[i] == '\0';
  paths = malloc(count * sizeof *paths);
  double* times = malloc(runs * sizeof *times);
  if (paths == NULL || times == NULL)
    return 1;
  for (size_t i = 0, at = 0; i < count; i++, at += strlen(list + at) + 1)
    paths[i] = list + at;

  for (int run = 0; run < runs; run++) {
    const double start = nowMs();
    atomic_store(&next, 0);
    pthread_t threads[kThreads];
    for (int t = 0; t < kThreads; t++)
      pthread_create(&threads[t], NULL, lane, NULL);
    for (int t = 0; t < kThreads; t++)
      pthread_join(threads[t], NULL);
    times[run] = nowMs() - start;
  }
  if (atomic_load(&failures) != 0)
    return 1;
  qsort(times, runs, sizeof *times, compareDoubles);
  printf("%.3f %.3f\n", times[runs / 2], times[0]);
  return 0;
}
