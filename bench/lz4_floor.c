/* The LZ4 library's own speed on one file, as the ceiling for the bindings: the same calls the
 * module makes (LZ4_compress_default, LZ4_decompress_safe), timed the same way as bench/lz4.js
 * times them (best of repeated runs for at least the given number of milliseconds). It measures
 * twice: into a block allocated once (as the To forms write into the caller's buffer), and into a
 * block malloc'ed and freed around each call (what the Buffer-returning forms must pay).
 *
 *   lz4_floor FILE MIN_MS
 *   prints: compressMBps decompressMBps freshCompressMBps freshDecompressMBps compressedBytes */
#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3)
    return 2;
  FILE* file = fopen(argv[1], "rb");
  if (file == NULL)
    return 1;
  fseek(file, 0, SEEK_END);
  const long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  char* input = malloc(size);
  char* block = malloc(LZ4_compressBound(size));
  char* output = malloc(size);
  if (input == NULL || block == NULL || output == NULL)
    return 1;
  if (fread(input, 1, size, file) != (size_t)size)
    return 1;
  fclose(file);
  const double minSeconds = atof(argv[2]) / 1000;

  const int bound = LZ4_compressBound(size);
  const int compressed = LZ4_compress_default(input, block, size, bound);
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  for (int form = 0; form < 4; form++) {
    for (double start = now(), runs = 0; runs < 3 || now() - start < minSeconds; runs++) {
      const double t = now();
      int result;
      switch (form) {
        case 0:
          result = LZ4_compress_default(input, block, size, bound) == compressed;
          break;
        case 1:
          result = LZ4_decompress_safe(block, output, compressed, size) == size;
          break;
        case 2: {
          char* fresh = malloc(bound);
          result = fresh != NULL && LZ4_compress_default(input, fresh, size, bound) == compressed;
          fresh = realloc(fresh, compressed);
          free(fresh);
          break;
        }
        default: {
          char* fresh = malloc(size);
          result = fresh != NULL && LZ4_decompress_safe(block, fresh, compressed, size) == size;
          free(fresh);
          break;
        }
      }
      if (!result)
        return 1;
      const double elapsed = now() - t;
      if (elapsed < best[form])
        best[form] = elapsed;
    }
  }
  printf("%.1f %.1f %.1f %.1f %d\n", size / best[0] / 1e6, size / best[1] / 1e6,
         size / best[2] / 1e6, size / best[3] / 1e6, compressed);
  return 0;
}
