// Multithreaded workload: THREADS threads (default 4) each write ITERATIONS (default 20000)
// single bytes to a file of their own under DIR and read them back one byte at a time.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static const char* dir;
static int iterations = 20000;

static void* work(void* arg) {
  char path[4096];
  snprintf(path, sizeof path, "%s/thread-%ld", dir, (long)arg);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return (void*)1;
  for (int i = 0; i < iterations; ++i) (void)!write(fd, "x", 1);
  lseek(fd, 0, SEEK_SET);
  char c;
  while (read(fd, &c, 1) == 1) {
  }
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dir = argv[1];
  int threads = argc > 2 ? atoi(argv[2]) : 4;
  if (argc > 3) iterations = atoi(argv[3]);
  pthread_t ids[64];
  if (threads > 64) threads = 64;
  for (long i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, work, (void*)i);
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  return 0;
}
