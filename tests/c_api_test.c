/* The public header and a few plain exports as a C host sees them: the
 * header compiles as C11, and the calls work through the shared library. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(_WIN32)
/* Winsock 2 before windows.h, which would pull in version 1. */
#include <winsock2.h>

#include <windows.h>
#else
#include <unistd.h>
#endif

#include "lumatuner.h"

/* Plain ints are enough, since check() runs on the main thread alone, even while the log's writer
   thread is alive. */
static int checks;
static int failures;

/* Records a result and carries on: a failed check does not end the test, so callers test a pointer
   again themselves before they use it. */
static void check(int ok, const char *what) {
  checks++;
  if (!ok) {
    failures++;
    printf("FAILED: %s\n", what);
  }
}

static void sleep_10ms(void) {
#if defined(_WIN32)
  Sleep(10);
#else
  /* The second field is in nanoseconds, so this is 10 ms. A signal may cut the sleep short, which
     only makes the caller poll sooner. */
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, NULL);
#endif
}

/* Makes an empty temporary file; its name goes into path. */
static int make_temp_file(char *path, size_t size) {
#if defined(_WIN32)
  char dir[MAX_PATH];
  DWORD n = GetTempPathA(sizeof(dir), dir);
  /* GetTempPathA returns the size it needs when the buffer is too small, hence the second test.
     GetTempFileNameA takes no size and may write MAX_PATH characters, so a smaller path is
     refused. */
  if (n == 0 || n >= sizeof(dir) || size < MAX_PATH) return 0;
  return GetTempFileNameA(dir, "lta", 0, path) != 0;
#else
  static const char pattern[] = "/tmp/lumatuner_c_api_XXXXXX";
  if (size < sizeof(pattern)) return 0;
  /* mkstemp rewrites the X's in place, so it needs a writable copy. sizeof counts the terminator,
     which is copied too. */
  memcpy(path, pattern, sizeof(pattern));
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  /* Only the name is handed on. The file itself stays, and removing it is the caller's job. */
  close(fd);
  return 1;
#endif
}

/* The discovery request for every box of every type, built, sealed and
 * opened again. */
static void test_pkt(void) {
  static const uint8_t expected[20] = {0x00, 0x02, 0x00, 0x0C, 0x01, 0x04, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0x02, 0x04, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0x73, 0xCC, 0x7D, 0x8F};
  lumatuner_pkt_t *pkt = lumatuner_pkt_create();
  check(pkt != NULL, "pkt_create");
  if (pkt == NULL) return;
  check(pkt->start == pkt->storage + PKT_HEADROOM && pkt->pos == pkt->start &&
            pkt->end == pkt->start &&
            pkt->limit == pkt->storage + PKT_STORAGE_SIZE,
        "pkt_create leaves a reset buffer");

  lumatuner_pkt_write_u8(pkt, TAG_DEVICE_TYPE);
  lumatuner_pkt_write_var_length(pkt, 4);
  lumatuner_pkt_write_u32(pkt, DEVICE_TYPE_ANY);
  lumatuner_pkt_write_u8(pkt, TAG_DEVICE_ID);
  lumatuner_pkt_write_var_length(pkt, 4);
  lumatuner_pkt_write_u32(pkt, DEVICE_ID_ANY);
  lumatuner_pkt_seal_frame(pkt, FRAME_DISCOVER_REQUEST);
  /* Each item takes 6 bytes: tag, one length byte and a 4-byte value. Two make the 12-byte
     payload, and the other 8 bytes are what sealing adds. */
  check(pkt->end - pkt->start == 20 &&
            memcmp(pkt->start, expected, sizeof(expected)) == 0,
        "sealed discovery request matches the worked example");

  lumatuner_pkt_reset(pkt);
  check(pkt->start == pkt->storage + PKT_HEADROOM && pkt->end == pkt->start,
        "pkt_reset");
  /* The frame arrives in two halves of ten bytes. The first open has to leave the buffer as it
     was, or the second half would not join up with it. */
  memcpy(pkt->end, expected, 10);
  pkt->end += 10;
  uint16_t type = 0;
  check(lumatuner_pkt_open_frame(pkt, &type) == 0,
        "half a frame is not complete");
  memcpy(pkt->end, expected + 10, 10);
  pkt->end += 10;
  check(lumatuner_pkt_open_frame(pkt, &type) == 1 &&
            type == FRAME_DISCOVER_REQUEST && pkt->end - pkt->start == 12,
        "the completed frame opens to its payload");

  uint8_t tag = 0;
  uint32_t length = 0;
  uint8_t *next = lumatuner_pkt_read_tlv(pkt, &tag, &length);
  /* read_tlv leaves pos at the item's value and returns where the next item begins. The value is
     read last in the chain, so only after the item's header has proved right. */
  check(next != NULL && tag == TAG_DEVICE_TYPE && length == 4 &&
            lumatuner_pkt_read_u32(pkt) == DEVICE_TYPE_ANY,
        "first item");
  pkt->pos = next;
  next = lumatuner_pkt_read_tlv(pkt, &tag, &length);
  check(next != NULL && tag == TAG_DEVICE_ID && length == 4 &&
            lumatuner_pkt_read_u32(pkt) == DEVICE_ID_ANY,
        "second item");
  pkt->pos = next;
  check(lumatuner_pkt_read_tlv(pkt, &tag, &length) == NULL, "walk ends");

  lumatuner_pkt_reset(pkt);
  uint8_t bad[20];
  memcpy(bad, expected, sizeof(bad));
  /* Byte 7 lies in the first item's value. The type and length in front stay intact, so the frame
     still counts as complete and must give -1, not 0. */
  bad[7] ^= 0x01;
  memcpy(pkt->end, bad, sizeof(bad));
  pkt->end += sizeof(bad);
  check(lumatuner_pkt_open_frame(pkt, &type) == -1,
        "a flipped bit fails the CRC");
  lumatuner_pkt_destroy(pkt);
}

static void test_discover(void) {
  check(lumatuner_discover_validate_device_id(0) == 1, "identifier 0 is valid");
  check(lumatuner_discover_validate_device_id(DEVICE_ID_ANY) == 1,
        "the wildcard identifier is valid");
  check(lumatuner_discover_validate_device_id(0x1E12345Eu) == 1,
        "an identifier with its check digit is valid");
  check(lumatuner_discover_validate_device_id(0x1E12345Fu) == 0,
        "a wrong check digit is invalid");
  /* A real array is passed, so that the count of 0 is the only thing wrong with the call. */
  lumatuner_found_device_t found[1];
  check(lumatuner_discover_find_devices_custom(0, DEVICE_TYPE_ANY,
                                               DEVICE_ID_ANY, found, 0) == -1,
        "max_count 0 is rejected");
}

/* One line through the writer thread into a file: stamp, prefix, text. */
static void test_debug(void) {
  /* Larger than MAX_PATH, which make_temp_file insists on under Windows. */
  char path[320];
  int made = make_temp_file(path, sizeof(path));
  check(made, "temp file");
  if (!made) return;

  lumatuner_debug_t *dbg = lumatuner_debug_create();
  check(dbg != NULL, "debug_create");
  if (dbg == NULL) {
    remove(path);
    return;
  }
  check(lumatuner_debug_enabled(dbg) == 0, "a new log is disabled");
  lumatuner_debug_set_prefix(dbg, "capi");
  lumatuner_debug_set_filename(dbg, path);
  lumatuner_debug_enable(dbg);
  check(lumatuner_debug_enabled(dbg) == 1, "debug_enable");
  lumatuner_debug_printf(dbg, "c_api %d", 42);
  lumatuner_debug_flush(dbg, 5000);

  /* "YYYYMMDD-HH:MM:SS " then the prefix, a space and the text. */
  const char *tail = "capi c_api 42\n";
  /* 8 date digits, a dash, 8 characters of time and a space make 18. With the 14 characters of
     tail, the whole line is 32. */
  size_t want = 18 + strlen(tail);
  char text[256] = {0};
  size_t got = 0;
  /* Each pass reopens the file and reads it from the start, so got is the whole length so far and
     not a sum. The loop gives up after 300 passes, about 3 s of sleeping. */
  for (int i = 0; i < 300 && got < want; i++) {
    FILE *f = fopen(path, "rb");
    if (f != NULL) {
      got = fread(text, 1, sizeof(text) - 1, f);
      fclose(f);
    }
    if (got < want) sleep_10ms();
  }
  /* The length is compared first, so the fixed positions after it are known to exist. The digits
     of the stamp are left unchecked because they depend on the clock. */
  check(got == want && text[8] == '-' && text[17] == ' ' &&
            strcmp(text + 18, tail) == 0,
        "the line reached the file");
  if (got != want) printf("file held: \"%s\"\n", text);
  /* The log is destroyed before its file is removed, as Windows can refuse to remove a file that
     is still open. */
  lumatuner_debug_destroy(dbg);
  remove(path);
}

static void test_refused_creates(void) {
  lumatuner_video_t *vs = lumatuner_video_create(0, 0);
  check(vs == NULL, "video_create with no room for a datagram");
  if (vs != NULL) lumatuner_video_destroy(vs);
  /* The top 16 bits are C0A8, where 169.254 would be A9FE. */
  lumatuner_dhcp_t *dhcp = lumatuner_dhcp_create(0xC0A80101u);
  check(dhcp == NULL, "dhcp_create outside 169.254.0.0/16");
  if (dhcp != NULL) lumatuner_dhcp_destroy(dhcp);
}

int main(void) {
#if defined(_WIN32)
  /* The library leaves starting Winsock to its host. */
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return EXIT_FAILURE;
#endif
  test_pkt();
  test_discover();
  test_debug();
  test_refused_creates();
  printf("c_api: %d checks, %d failed\n", checks, failures);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
