/* The floor for listFiles: a parallel walk that makes the system calls any listing of the tree
 * must make and nothing else, so that the difference to it is the cost of the ignore rules, the
 * sort, the result and the call.
 *
 *   walk_floor THREADS
 *
 * THREADS threads take directories from one shared stack (a mutex and a condition variable), as
 * listFiles's lanes do: each reads its directory with getdents64 into a 64 KiB buffer, opens each
 * subdirectory relative to it with openat and, once the directory is read, pushes the
 * subdirectories it found. Regular files and symbolic links are listed: each one's path relative
 * to ROOT is joined into the thread's own buffer, NUL-terminated, unsorted. Entries named ".git"
 * are skipped, as listFiles never enters one; no ignore file is read.
 *
 * The threads start once. Each line read from standard input names a ROOT and starts one walk of
 * it; its time (from opening ROOT to the last thread's end) is printed as "<milliseconds> <files>".
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { ENTRY_BUFFER_SIZE = 64 * 1024, MAX_THREADS = 64 };

struct linux_dirent64 {
  uint64_t inode;
  int64_t offset;
  unsigned short record_length;
  unsigned char type;
  char name[];
};

/* A directory waiting to be read: its open descriptor and its path from ROOT ("" or "a/b/"). */
struct directory {
  int fd;
  char* path;
  size_t path_length;
};

/* Grows as needed; each thread has its own for paths and one for the directories it found. */
struct buffer {
  char* data;
  size_t length;
  size_t capacity;
};

struct lane {
  pthread_t thread;
  struct buffer paths;
  struct directory* found;
  size_t found_count;
  size_t found_capacity;
  size_t files;
  char* entries;
};

static int thread_count;
static struct lane lanes[MAX_THREADS];

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t work_arrived = PTHREAD_COND_INITIALIZER;
static pthread_barrier_t walk_start;
static pthread_barrier_t walk_end;
static struct directory* stack;
static size_t stack_count;
static size_t stack_capacity;
static size_t unfinished; /* directories on the stack or being read */

static void* grow(void* data, size_t* capacity, size_t needed, size_t item) {
  if (needed <= *capacity)
    return data;
  size_t next = *capacity == 0 ? 64 : *capacity;
  while (next < needed)
    next *= 2;
  data = realloc(data, next * item);
  if (data == NULL) {
    perror("realloc");
    exit(1);
  }
  *capacity = next;
  return data;
}

static void append(struct buffer* buffer, const char* bytes, size_t length) {
  buffer->data = grow(buffer->data, &buffer->capacity, buffer->length + length, 1);
  memcpy(buffer->data + buffer->length, bytes, length);
  buffer->length += length;
}

static int skipped(const char* name) {
  return (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) ||
         strcmp(name, ".git") == 0;
}

static void found_directory(struct lane* lane, const struct directory* parent, int fd,
                            const char* name, size_t name_length) {
  lane->found =
      grow(lane->found, &lane->found_capacity, lane->found_count + 1, sizeof *lane->found);
  struct directory* child = &lane->found[lane->found_count++];
  child->fd = fd;
  child->path_length = parent->path_length + name_length + 1;
  child->path = malloc(child->path_length + 1);
  memcpy(child->path, parent->path, parent->path_length);
  memcpy(child->path + parent->path_length, name, name_length);
  child->path[child->path_length - 1] = '/';
  child->path[child->path_length] = '\0';
}

static void read_directory(struct lane* lane, const struct directory* directory) {
  for (;;) {
    const long got = syscall(SYS_getdents64, directory->fd, lane->entries, ENTRY_BUFFER_SIZE);
    if (got <= 0)
      return;
    for (long offset = 0; offset < got;) {
      const struct linux_dirent64* entry = (const void*)(lane->entries + offset);
      offset += entry->record_length;
      if (skipped(entry->name))
        continue;
      const size_t name_length = strlen(entry->name);
      if (entry->type == DT_DIR) {
        const int fd =
            openat(directory->fd, entry->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
          found_directory(lane, directory, fd, entry->name, name_length);
      } else if (entry->type == DT_REG || entry->type == DT_LNK) {
        append(&lane->paths, directory->path, directory->path_length);
        append(&lane->paths, entry->name, name_length + 1);
        lane->files++;
      }
    }
  }
}

/* Moves the directories the lane found onto the stack; the caller holds the mutex. */
static void push_found(struct lane* lane) {
  stack = grow(stack, &stack_capacity, stack_count + lane->found_count, sizeof *stack);
  memcpy(stack + stack_count, lane->found, lane->found_count * sizeof *stack);
  stack_count += lane->found_count;
  unfinished += lane->found_count;
  if (lane->found_count > 1)
    pthread_cond_broadcast(&work_arrived);
  if (lane->found_count == 1)
    pthread_cond_signal(&work_arrived);
  lane->found_count = 0;
}

static void run_lane(struct lane* lane) {
  pthread_mutex_lock(&mutex);
  for (;;) {
    if (stack_count == 0) {
      if (unfinished == 0)
        break;
      pthread_cond_wait(&work_arrived, &mutex);
      continue;
    }
    struct directory directory = stack[--stack_count];
    pthread_mutex_unlock(&mutex);
    read_directory(lane, &directory);
    close(directory.fd);
    free(directory.path);
    pthread_mutex_lock(&mutex);
    push_found(lane);
    if (--unfinished == 0)
      pthread_cond_broadcast(&work_arrived);
  }
  pthread_mutex_unlock(&mutex);
}

static void* lane_thread(void* argument) {
  struct lane* lane = argument;
  for (;;) {
    pthread_barrier_wait(&walk_start);
    run_lane(lane);
    pthread_barrier_wait(&walk_end);
  }
  return NULL;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* One walk of ROOT by every thread; returns the number of files listed, or -1. */
static long walk(const char* root) {
  for (int i = 0; i < thread_count; i++) {
    lanes[i].paths.length = 0;
    lanes[i].files = 0;
  }
  const int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  stack = grow(stack, &stack_capacity, 1, sizeof *stack);
  stack[0] = (struct directory){fd, strdup(""), 0};
  stack_count = 1;
  unfinished = 1;
  pthread_barrier_wait(&walk_start);
  pthread_barrier_wait(&walk_end);
  long files = 0;
  for (int i = 0; i < thread_count; i++)
    files += (long)lanes[i].files;
  return files;
}

int main(int argc, char** argv) {
  if (argc != 2 || atoi(argv[1]) < 1 || atoi(argv[1]) > MAX_THREADS) {
    fprintf(stderr, "usage: walk_floor THREADS (1 to %d), then one ROOT a line on stdin\n",
            MAX_THREADS);
    return 2;
  }
  thread_count = atoi(argv[1]);
  /* Directories found wait on the stack with their descriptor open. */
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  pthread_barrier_init(&walk_start, NULL, (unsigned)thread_count + 1);
  pthread_barrier_init(&walk_end, NULL, (unsigned)thread_count + 1);
  for (int i = 0; i < thread_count; i++) {
    lanes[i].entries = malloc(ENTRY_BUFFER_SIZE);
    pthread_create(&lanes[i].thread, NULL, lane_thread, &lanes[i]);
  }
  char root[4096];
  while (fgets(root, sizeof root, stdin) != NULL) {
    root[strcspn(root, "\n")] = '\0';
    const double begin = now_ms();
    const long files = walk(root);
    const double elapsed = now_ms() - begin;
    if (files < 0) {
      perror(root);
      return 1;
    }
    printf("%.3f %ld\n", elapsed, files);
    fflush(stdout);
  }
  return 0;
}
