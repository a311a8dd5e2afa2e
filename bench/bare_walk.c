// bare_walk: the floor for a directory scan. Two threads share a stack of
// directories, read each with getdents64, fstatat every entry without
// following symlinks, and count. Prints the number of entries below ROOT.
//
// build: cc -O2 -pthread -o bare_walk bare_walk.c
// usage: bare_walk ROOT [THREADS]
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static char **stack;
static size_t depth, cap;
static long busy;  // directories being read right now
static long long total;

static void push(char *path) {
  pthread_mutex_lock(&mu);
  if (depth == cap) {
    cap = cap ? cap * 2 : 1024;
    stack = realloc(stack, cap * sizeof *stack);
    if (!stack) abort();
  }
  stack[depth++] = path;
  pthread_cond_signal(&cv);
  pthread_mutex_unlock(&mu);
}

// Next directory to read, or NULL once the stack is empty and nobody can add to it.
static char *pop(void) {
  pthread_mutex_lock(&mu);
  while (depth == 0 && busy > 0) pthread_cond_wait(&cv, &mu);
  char *p = NULL;
  if (depth > 0) {
    p = stack[--depth];
    busy++;
  } else {
    pthread_cond_broadcast(&cv);
  }
  pthread_mutex_unlock(&mu);
  return p;
}

static void visit(const char *path, long long *count) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  size_t plen = strlen(path);
  char buf[64 * 1024];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + off);
      off += d->d_reclen;
      const char *name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st;
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      ++*count;
      if (S_ISDIR(st.st_mode)) {
        size_t nlen = strlen(name);
        char *child = malloc(plen + nlen + 2);
        memcpy(child, path, plen);
        child[plen] = '/';
        memcpy(child + plen + 1, name, nlen + 1);
        push(child);
      }
    }
  }
  close(fd);
}

static void *worker(void *arg) {
  long long count = 0;
  char *path;
  while ((path = pop()) != NULL) {
    visit(path, &count);
    free(path);
    pthread_mutex_lock(&mu);
    if (--busy == 0 && depth == 0) pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&mu);
  }
  pthread_mutex_lock(&mu);
  total += count;
  pthread_mutex_unlock(&mu);
  (void)arg;
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bare_walk ROOT [THREADS]\n");
    return 2;
  }
  int threads = argc > 2 ? atoi(argv[2]) : 2;
  if (threads < 1) threads = 1;
  push(strdup(argv[1]));
  pthread_t tids[threads];
  for (int i = 0; i < threads; i++) pthread_create(&tids[i], NULL, worker, NULL);
  for (int i = 0; i < threads; i++) pthread_join(tids[i], NULL);
  printf("%lld\n", total);
  return 0;
}
