/* The floor for findProjectRootSync: a C loop that makes the same system calls as one lookup
 * and nothing else, so that the difference to it is the cost of the call, the strings and the
 * result object.
 *
 *   find_floor START MILLISECONDS
 *
 * One lookup: the start directory resolved with open(O_PATH | O_DIRECTORY), a readlink of
 * /proc/self/fd/N and a close; then from it up to "/" a stat of ".git" in every directory and,
 * up to and including the first directory that has one, of "package.json", "tsconfig.json" and
 * "node_modules" too; then a stat of each of the three lockfiles beside the outermost
 * "package.json". Repeats lookups for MILLISECONDS and prints the mean microseconds per lookup. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { PATH_SIZE = 4096 };

static const char* const MARKERS[] = {"package.json", "tsconfig.json", "node_modules"};
static const char* const LOCKFILES[] = {"pnpm-lock.yaml", "yarn.lock", "package-lock.json"};

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* stat of dir + "/" + name; returns 1 when the entry exists. The paths of the benchmark fit. */
static int probe(char* dir, size_t length, const char* name) {
  struct stat info;
  const size_t name_length = strlen(name);
  dir[length] = '/';
  memcpy(dir + length + 1, name, name_length + 1);
  const int found = stat(dir, &info) == 0;
  dir[length] = '\0';
  return found;
}

/* The length of the parent of the path of `length` bytes, cut in place. */
static size_t parent(char* dir, size_t length) {
  while (length > 1 && dir[length - 1] != '/')
    --length;
  length = length > 1 ? length - 1 : 1;
  dir[length] = '\0';
  return length;
}

/* One lookup; returns the number of markers found, so that the work cannot be left out. */
static int lookup(const char* start) {
  char dir[PATH_SIZE];
  char link[32];
  const int fd = open(start, O_PATH | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0)
    return -1;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t read = readlink(link, dir, PATH_SIZE - 1);
  close(fd);
  if (read <= 0)
    return -1;
  size_t length = (size_t)read;
  dir[length] = '\0';

  int found = 0;
  int above_git_root = 0;
  char root_package_dir[PATH_SIZE] = "";
  for (;;) {
    const int git = probe(dir, length, ".git");
    found += git;
    if (!above_git_root) {
      for (int i = 0; i < 3; i++) {
        const int marker = probe(dir, length, MARKERS[i]);
        found += marker;
        if (marker && i == 0)
          memcpy(root_package_dir, dir, length + 1);
      }
    }
    above_git_root = above_git_root || git;
    if (length == 1)
      break;
    length = parent(dir, length);
  }
  if (root_package_dir[0] != '\0') {
    for (int i = 0; i < 3; i++)
      found += probe(root_package_dir, strlen(root_package_dir), LOCKFILES[i]);
  }
  return found;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: find_floor START MILLISECONDS\n");
    return 2;
  }
  const double budget_us = atof(argv[2]) * 1000;
  if (lookup(argv[1]) < 0) {
    perror(argv[1]);
    return 1;
  }
  long calls = 0;
  long checksum = 0;
  const double begin = now_us();
  double elapsed = 0;
  while (elapsed < budget_us) {
    for (int i = 0; i < 10; i++)
      checksum += lookup(argv[1]);
    calls += 10;
    elapsed = now_us() - begin;
  }
  printf("%.3f %ld\n", elapsed / calls, checksum / calls);
  return 0;
}
