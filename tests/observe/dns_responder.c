// tests/observe/dns_responder.c: a tiny DNS responder the resolver tests start (it is not traced).
// Usage: vq_dns_responder ADDRESS. It serves UDP and TCP on ADDRESS port 53, writes "ready" and a
// newline to standard output once both are bound, and ends when standard input reaches its end,
// so it never outlives the test that started it. When a socket cannot be bound it writes one
// line naming the reason and exits 77.
//
// Every question of class IN gets an answer under the name asked: A 127.0.0.77, AAAA ::1, other
// types none. A name whose first label is "truncated" gets, over UDP, an answer with the TC bit
// whose record is cut off in its address, as a resolver cuts a reply that does not fit; over TCP
// it gets the whole answer.
#define _GNU_SOURCE  // declares accept4()
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define MESSAGE_LIMIT 1024
#define CLIENT_LIMIT 8

static const unsigned char A_ADDRESS[4] = {127, 0, 0, 77};
static const unsigned char AAAA_ADDRESS[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Writes the answer to the query `in` into `out` and returns its length, 0 for no answer.
static size_t answer(const unsigned char* in, size_t length, unsigned char* out, int datagram) {
  if (length < 12 || in[4] != 0 || in[5] != 1) return 0;  // one question, as resolvers ask
  size_t at = 12;
  int truncated = in[at] == 9 && at + 10 <= length && memcmp(in + at + 1, "truncated", 9) == 0;
  while (at < length && in[at] != 0) {
    if ((in[at] & 0xc0) != 0) return 0;
    at += 1 + in[at];
  }
  if (at + 5 > length) return 0;
  const size_t question_end = at + 5;
  const unsigned type = (unsigned)in[at + 1] << 8 | in[at + 2];
  memcpy(out, in, question_end);
  out[2] = 0x84 | (in[2] & 0x01);  // a response, authoritative, RD copied
  out[3] = 0x80;                   // recursion available, no error
  memset(out + 6, 0, 6);
  const unsigned char* address = type == 1 ? A_ADDRESS : type == 28 ? AAAA_ADDRESS : NULL;
  if (address == NULL) return question_end;
  const size_t address_length = type == 1 ? 4 : 16;
  out[7] = 1;
  const unsigned char record[10] = {0, (unsigned char)type,          0, 1, 0, 0, 0, 60,
                                    0, (unsigned char)address_length};
  unsigned char* r = out + question_end;
  r[0] = 0xc0;
  r[1] = 12;  // the name of the question
  memcpy(r + 2, record, sizeof record);
  memcpy(r + 12, address, address_length);
  if (truncated && datagram) {
    out[2] |= 0x02;
    return question_end + 12 + address_length / 2;
  }
  return question_end + 12 + address_length;
}

static int read_all(int fd, unsigned char* buffer, size_t length) {
  for (size_t at = 0; at < length;) {
    ssize_t got = read(fd, buffer + at, length - at);
    if (got <= 0) return -1;
    at += (size_t)got;
  }
  return 0;
}

// Serves one message of a TCP client; -1 when the client is done.
static int serve_stream(int fd) {
  unsigned char prefix[2], in[MESSAGE_LIMIT], out[MESSAGE_LIMIT + 2];
  if (read_all(fd, prefix, 2) != 0) return -1;
  const size_t length = (size_t)prefix[0] << 8 | prefix[1];
  if (length > MESSAGE_LIMIT || read_all(fd, in, length) != 0) return -1;
  const size_t reply = answer(in, length, out + 2, 0);
  if (reply == 0) return -1;
  out[0] = (unsigned char)(reply >> 8);
  out[1] = (unsigned char)reply;
  return write(fd, out, reply + 2) == (ssize_t)(reply + 2) ? 0 : -1;
}

// Only the listener reuses its address (a connection of the last run may linger): a datagram
// socket with SO_REUSEADDR could share the port with another responder's, which would then
// take some of its queries.
static int bound(int type, const struct sockaddr_in* address) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 ||
      (type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      bind(fd, (const struct sockaddr*)address, sizeof *address) != 0 ||
      (type == SOCK_STREAM && listen(fd, CLIENT_LIMIT) != 0))
    return -1;
  return fd;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(53)};
  if (argc != 2 || inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    printf("usage: vq_dns_responder IPV4-ADDRESS\n");
    return 2;
  }
  const int udp = bound(SOCK_DGRAM, &address);
  const int tcp = udp < 0 ? -1 : bound(SOCK_STREAM, &address);
  if (tcp < 0) {
    printf("cannot bind %s:53: %s\n", argv[1], strerror(errno));
    return 77;
  }
  printf("ready\n");

  struct pollfd fds[3 + CLIENT_LIMIT] = {
      {.fd = 0, .events = POLLIN}, {.fd = udp, .events = POLLIN}, {.fd = tcp, .events = POLLIN}};
  nfds_t count = 3;
  for (;;) {
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents != 0) {
      char ignored[64];
      if (read(0, ignored, sizeof ignored) <= 0) return 0;
    }
    if (fds[1].revents & POLLIN) {
      unsigned char in[MESSAGE_LIMIT], out[MESSAGE_LIMIT];
      struct sockaddr_in peer;
      socklen_t peer_length = sizeof peer;
      const ssize_t got = recvfrom(udp, in, sizeof in, 0, (struct sockaddr*)&peer, &peer_length);
      const size_t reply = got > 0 ? answer(in, (size_t)got, out, 1) : 0;
      if (reply > 0) sendto(udp, out, reply, 0, (struct sockaddr*)&peer, peer_length);
    }
    if ((fds[2].revents & POLLIN) && count < 3 + CLIENT_LIMIT) {
      const int client = accept4(tcp, NULL, NULL, SOCK_CLOEXEC);
      if (client >= 0) fds[count++] = (struct pollfd){.fd = client, .events = POLLIN};
    }
    for (nfds_t i = 3; i < count; ++i) {
      if (fds[i].revents == 0 || serve_stream(fds[i].fd) == 0) continue;
      close(fds[i].fd);
      fds[i--] = fds[--count];
    }
  }
}
