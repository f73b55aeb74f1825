// Release builds of the module load on every x86-64 Linux with glibc 2.28 or later (the oldest
// glibc that Node.js 18 runs on), also when they are built against a newer glibc. A newer one
// gives a few functions new symbol versions: 2.33 made stat, fstat and fstatat functions of
// their own (before, the headers turned them into calls of __xstat and its relatives), and 2.34
// moved the thread and semaphore functions from libpthread into libc under a new version. A
// binary linked there names those versions, and an older glibc refuses to load the whole file.
//
// The definitions below take the place of those functions inside the module (the version script
// keeps them local, and the linker binds every call in the module, the static C++ runtime's
// included, to them). Each calls the entry point that glibc has exported since 2.2.5 and that
// newer versions keep for old binaries. The module also links libpthread, which defines the
// thread functions before glibc 2.34 and is an empty stub after.
//
// No system header is included, since the headers declare these very functions; C linkage
// matches by name only, so opaque pointers stand for the structures.

// Binds `local` to glibc's `name` at version 2.2.5 instead of the newest version.
#define QUILLFEN_GLIBC_2_2_5(local, name) __asm__(".symver " #local "," #name "@GLIBC_2.2.5")

namespace {
// _STAT_VER on x86-64: the kernel's struct stat, which is also the headers' struct stat.
constexpr int kStatVersion = 1;
}  // namespace

extern "C" {

// The stat family as every glibc exports it (__fxstatat since 2.4); still the default versions.
int __xstat(int version, const char* path, void* info);
int __fxstat(int version, int fd, void* info);
int __fxstatat(int version, int dirfd, const char* path, void* info, int flags);

int stat(const char* path, void* info) {
  return __xstat(kStatVersion, path, info);
}
int fstat(int fd, void* info) {
  return __fxstat(kStatVersion, fd, info);
}
int fstatat(int dirfd, const char* path, void* info, int flags) {
  return __fxstatat(kStatVersion, dirfd, path, info, flags);
}

int glibc_pthread_create(void* thread, const void* attributes, void* (*start)(void*), void* arg);
int glibc_pthread_join(unsigned long thread, void** result);
int glibc_pthread_detach(unsigned long thread);
int glibc_pthread_attr_setstacksize(void* attributes, unsigned long size);
int glibc_sem_init(void* semaphore, int shared, unsigned value);
int glibc_sem_destroy(void* semaphore);
int glibc_sem_post(void* semaphore);
int glibc_sem_timedwait(void* semaphore, const void* deadline);
QUILLFEN_GLIBC_2_2_5(glibc_pthread_create, pthread_create);
QUILLFEN_GLIBC_2_2_5(glibc_pthread_join, pthread_join);
QUILLFEN_GLIBC_2_2_5(glibc_pthread_detach, pthread_detach);
QUILLFEN_GLIBC_2_2_5(glibc_pthread_attr_setstacksize, pthread_attr_setstacksize);
QUILLFEN_GLIBC_2_2_5(glibc_sem_init, sem_init);
QUILLFEN_GLIBC_2_2_5(glibc_sem_destroy, sem_destroy);
QUILLFEN_GLIBC_2_2_5(glibc_sem_post, sem_post);
QUILLFEN_GLIBC_2_2_5(glibc_sem_timedwait, sem_timedwait);

int pthread_create(void* thread, const void* attributes, void* (*start)(void*), void* arg) {
  return glibc_pthread_create(thread, attributes, start, arg);
}
int pthread_join(unsigned long thread, void** result) {
  return glibc_pthread_join(thread, result);
}
int pthread_detach(unsigned long thread) {
  return glibc_pthread_detach(thread);
}
int pthread_attr_setstacksize(void* attributes, unsigned long size) {
  return glibc_pthread_attr_setstacksize(attributes, size);
}
int sem_init(void* semaphore, int shared, unsigned value) {
  return glibc_sem_init(semaphore, shared, value);
}
int sem_destroy(void* semaphore) {
  return glibc_sem_destroy(semaphore);
}
int sem_post(void* semaphore) {
  return glibc_sem_post(semaphore);
}
int sem_timedwait(void* semaphore, const void* deadline) {
  return glibc_sem_timedwait(semaphore, deadline);
}

// The static C++ runtime reads this glibc 2.32 flag to skip atomic reference counts while a
// process has one thread. The module's own copy stays 0 (maybe several threads), which keeps
// the atomics and spares the newer glibc.
char __libc_single_threaded = 0;

}  // extern "C"
