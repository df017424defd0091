/**
 * \file lumatuner.h
 * lumatuner: client library for network TV tuner boxes.
 *
 * Conventions that hold for every function below:
 *
 * - Results. Calls that talk to a box return 1 when the box answered with a
 *   value (or accepted), 0 when it answered with an error text (or refused),
 *   and -1 on any communication or protocol failure; on -1 out-parameters
 *   are left unwritten. Discovery returns a count or -1. Functions that
 *   return an object or a text return null on failure. Scan callbacks
 *   continue a scan with a result above 0; 0 or less stops it and becomes
 *   the scan's result.
 * - Ownership. The host owns every object it creates and destroys it with
 *   the matching destroy call. Debug handles are borrowed: attach one with a
 *   set_debug call and destroy it only after every object holding it.
 *   Texts handed out (values and error texts from a box, the model text,
 *   stream blocks, plot samples) point into buffers of the object that
 *   produced them and stay valid until the next request on that object;
 *   never free them, copy what you keep.
 * - Blocking. Discovery, every control, device and scan call that needs the
 *   box, and firmware upload block the calling thread on the network (a
 *   get or set waits up to 5000 ms for a reply and is tried once more on a
 *   new connection). Packet, channel-list, colour and video-receive calls
 *   never block; the stream waits block until data, their time-out or the
 *   end of the stream.
 * - Threads. Any number of threads may log through one debug handle at
 *   once. Every other object is used by one thread at a time; callers that
 *   share one serialise their calls. The one exception: while a thread
 *   sleeps in a stream wait, another may destroy the receiver or device
 *   handle, or stop the handle's stream, which ends the wait. The
 *   library's own threads (debug writer, video receiver, DHCP responder)
 *   never run host callbacks.
 * - Failures are never thrown; they are logged through the object's debug
 *   handle, one line per failure, beginning with the reporting function.
 * - Addresses are IPv4 in host byte order (192.168.0.10 is 0xC0A8000A);
 *   0 means none given. Device identifiers are 32-bit; 0 means none given
 *   and DEVICE_ID_ANY matches every box. Tuner numbers start at 0.
 * - Signals. Every wait keeps its time-out when a host's signal interrupts
 *   it (the remaining time is waited, not the whole again). The library's
 *   own threads block every signal a host may use, so a host's signals
 *   never land there. The library never raises SIGPIPE (not for a socket,
 *   nor for a log file that is a pipe whose reader has gone), installs no
 *   signal handlers and reads no configuration; it has no global
 *   initialisation call.
 */
#ifndef LUMATUNER_H
#define LUMATUNER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#if defined(LUMATUNER_BUILDING)
#define LUMATUNER_API __declspec(dllexport)
#elif defined(LUMATUNER_STATIC)
#define LUMATUNER_API
#else
#define LUMATUNER_API __declspec(dllimport)
#endif
#else
/** Marks the exported functions. */
#define LUMATUNER_API __attribute__((visibility("default")))
#endif

/* No export lets an exception out; C++ callers see that in the type. */
#if defined(__cplusplus)
/** Marks the exports as throwing nothing, for C++ callers. */
#define LUMATUNER_NOEXCEPT noexcept
#else
/** Marks the exports as throwing nothing, for C++ callers. */
#define LUMATUNER_NOEXCEPT
#endif

#if defined(__GNUC__)
/** Lets the compiler check printf-style arguments. */
#define LUMATUNER_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
/** Lets the compiler check printf-style arguments. */
#define LUMATUNER_PRINTF(f, a)
#endif

/* Frame types and tags of the discovery and control protocols. */
#define FRAME_DISCOVER_REQUEST 2 /**< Discovery request. */
#define FRAME_DISCOVER_REPLY 3   /**< Discovery reply. */
#define FRAME_GETSET_REQUEST 4   /**< Get or set request. */
#define FRAME_GETSET_REPLY 5     /**< Get or set reply. */
#define FRAME_UPGRADE_REQUEST 6  /**< Firmware upload piece. */
#define FRAME_UPGRADE_REPLY 7    /**< Firmware upload verdict. */

#define TAG_DEVICE_TYPE 1 /**< Device type, u32. */
#define TAG_DEVICE_ID 2   /**< Device identifier, u32. */
#define TAG_VAR_NAME 3    /**< Variable name, NUL-terminated text. */
#define TAG_VAR_VALUE 4   /**< Variable value, NUL-terminated text. */
#define TAG_ERROR 5       /**< Error text of a refusal, NUL-terminated. */

#define DEVICE_TYPE_ANY 0xFFFFFFFFu /**< Matches boxes of every type. */
#define DEVICE_ID_ANY 0xFFFFFFFFu   /**< Matches every box. */

#define PKT_STORAGE_SIZE 3074 /**< Bytes of a packet buffer's storage. */
#define PKT_HEADROOM 1024 /**< Room kept before start for the frame header. */
/** Most local subnets a discovery broadcasts on. */
#define DISCOVER_MAX_SOCKETS 16
#define UPGRADE_CHUNK_SIZE 256 /**< Bytes of firmware per upload piece. */
/** Offset of the piece that ends an upload. */
#define UPGRADE_END_OFFSET 0xFFFFFFFFu
/** Bytes of one stream datagram: seven transport packets. */
#define DATAGRAM_SIZE 1316

/* Results of lumatuner_video_wait and lumatuner_device_stream_wait. */
#define LUMATUNER_WAIT_READY 1   /**< At least the bytes asked for are in. */
#define LUMATUNER_WAIT_TIMEOUT 0 /**< The time-out passed first. */
/** No receiver: a null one, or a device handle that has none yet. */
#define LUMATUNER_WAIT_NO_RECEIVER (-1)
/** The device handle's stream was stopped, before or during the wait. */
#define LUMATUNER_WAIT_STOPPED (-2)
/** The receiver's socket failed: nothing more will come. */
#define LUMATUNER_WAIT_FAILED (-3)
/** Another thread destroyed the receiver or handle: it is gone. */
#define LUMATUNER_WAIT_DESTROYED (-4)

/** First three bytes of the hardware address of every box the DHCP
 * responder answers (a locally administered prefix, 02:4C:54). */
#define DEVICE_OUI 0x024C54u

/** Host name of the log server that the debug log's network sink reaches on
 * service "8002". It lies under the reserved ".test" domain, so it resolves
 * only where a host maps it (for example in its hosts file). */
#define LUMATUNER_LOG_SERVER_HOST "logs.lumatuner.test"

/* Signal colours: alpha, red, green, blue from the most significant byte. */
#define LUMATUNER_COLOR_GREEN 0xFF008000u  /**< Good. */
#define LUMATUNER_COLOR_YELLOW 0xFFFFFF00u /**< Marginal. */
#define LUMATUNER_COLOR_RED 0xFFFF0000u    /**< Poor. */
#define LUMATUNER_COLOR_WHITE 0xFFFFFFFFu  /**< No grade (nothing to grade). */

/* Channel plans, combined into masks. */
#define LUMATUNER_CHANNEL_MAP_US_BCAST 1u /**< US broadcast. */
#define LUMATUNER_CHANNEL_MAP_US_CABLE 2u /**< US cable, standard plan. */
/** US cable, harmonically related carriers. */
#define LUMATUNER_CHANNEL_MAP_US_HRC 4u
/** US cable, incrementally related carriers. */
#define LUMATUNER_CHANNEL_MAP_US_IRC 8u
#define LUMATUNER_CHANNEL_MAP_UK_BCAST 16u /**< UK broadcast. */
#define LUMATUNER_CHANNEL_MAP_NZ_BCAST 32u /**< New Zealand broadcast. */

#ifdef __cplusplus
extern "C" {
#endif

/* Packet buffer and frame codec. */

/** A byte buffer with a cursor. After a reset start = pos = end =
 * storage + PKT_HEADROOM and limit = storage + PKT_STORAGE_SIZE.
 * A writer that would pass limit writes nothing and sets overflow; an
 * overflowed buffer is never sealed or sent. Reset clears overflow. */
typedef struct lumatuner_pkt_t {
  uint8_t *pos;   /**< Cursor of the readers and writers. */
  uint8_t *start; /**< First byte of the frame or payload. */
  uint8_t *end;   /**< One past its last byte. */
  uint8_t *limit; /**< One past the last usable byte of storage. */
  uint8_t storage[PKT_STORAGE_SIZE]; /**< The bytes. */
  int overflow; /**< Set when a writer would have passed limit. */
} lumatuner_pkt_t;

/** Zero-filled and reset buffer on the heap, or null. */
LUMATUNER_API lumatuner_pkt_t *lumatuner_pkt_create(void) LUMATUNER_NOEXCEPT;
/** Frees a buffer from lumatuner_pkt_create; null does nothing. */
LUMATUNER_API void lumatuner_pkt_destroy(lumatuner_pkt_t *pkt)
    LUMATUNER_NOEXCEPT;
/** Empties the buffer for a new frame and clears overflow. */
LUMATUNER_API void lumatuner_pkt_reset(lumatuner_pkt_t *pkt) LUMATUNER_NOEXCEPT;
/** Big-endian readers at pos; they check nothing, the caller knows the
 * bytes are there. */
LUMATUNER_API uint8_t lumatuner_pkt_read_u8(lumatuner_pkt_t *pkt)
    LUMATUNER_NOEXCEPT;
/** Reads a big-endian u16 at pos and moves past it. */
LUMATUNER_API uint16_t lumatuner_pkt_read_u16(lumatuner_pkt_t *pkt)
    LUMATUNER_NOEXCEPT;
/** Reads a big-endian u32 at pos and moves past it. */
LUMATUNER_API uint32_t lumatuner_pkt_read_u32(lumatuner_pkt_t *pkt)
    LUMATUNER_NOEXCEPT;
/** 1- or 2-byte item length (0 to 32767), or -1 when the bytes before end
 * run out. */
LUMATUNER_API int32_t lumatuner_pkt_read_var_length(lumatuner_pkt_t *pkt)
    LUMATUNER_NOEXCEPT;
/** Reads one tag-length-value item: leaves pos on the value and returns the
 * start of the next item, or null when the item is not complete. */
LUMATUNER_API uint8_t *lumatuner_pkt_read_tlv(
    lumatuner_pkt_t *pkt, uint8_t *tag, uint32_t *length) LUMATUNER_NOEXCEPT;
/** Writers at pos; each raises end to pos when it passes it. */
LUMATUNER_API void lumatuner_pkt_write_u8(lumatuner_pkt_t *pkt,
                                          uint8_t v) LUMATUNER_NOEXCEPT;
/** Writes v big-endian at pos. */
LUMATUNER_API void lumatuner_pkt_write_u16(lumatuner_pkt_t *pkt,
                                           uint16_t v) LUMATUNER_NOEXCEPT;
/** Writes v big-endian at pos. */
LUMATUNER_API void lumatuner_pkt_write_u32(lumatuner_pkt_t *pkt,
                                           uint32_t v) LUMATUNER_NOEXCEPT;
/** Writes the low 15 bits of length in the 1- or 2-byte form. */
LUMATUNER_API void lumatuner_pkt_write_var_length(
    lumatuner_pkt_t *pkt, uint32_t length) LUMATUNER_NOEXCEPT;
/** Writes size bytes from mem at pos. */
LUMATUNER_API void lumatuner_pkt_write_mem(lumatuner_pkt_t *pkt,
                                           const void *mem,
                                           uint32_t size) LUMATUNER_NOEXCEPT;
/** 1: [start, end) held a complete, valid frame, now unwrapped in place to
 * its payload; 0: not complete yet; -1: CRC mismatch. */
LUMATUNER_API int lumatuner_pkt_open_frame(
    lumatuner_pkt_t *pkt, uint16_t *frame_type) LUMATUNER_NOEXCEPT;
/** Wraps the payload [start, end) into a frame in place; once per reset. */
LUMATUNER_API void lumatuner_pkt_seal_frame(
    lumatuner_pkt_t *pkt, uint16_t frame_type) LUMATUNER_NOEXCEPT;

/* Discovery and device identifiers. */

/** A box that answered discovery. */
typedef struct lumatuner_found_device_t {
  uint32_t ip_addr;     /**< Address it answered from. */
  uint32_t device_type; /**< Its device type. */
  uint32_t device_id;   /**< Its identifier. */
} lumatuner_found_device_t;

/** Asks target_ip (0: broadcast on every local subnet) for boxes of
 * device_type and device_id (wildcards allowed) and fills result_list from
 * index 0. Returns the number found (stops at max_count), or -1 on failure;
 * a max_count below 1 returns -1 at once. Blocks about one second when
 * fewer than max_count boxes answer. */
LUMATUNER_API int lumatuner_discover_find_devices_custom(
    uint32_t target_ip, uint32_t device_type, uint32_t device_id,
    lumatuner_found_device_t *result_list, int max_count) LUMATUNER_NOEXCEPT;
/** 1 when the identifier's check digit is correct, else 0. No network. */
LUMATUNER_API int lumatuner_discover_validate_device_id(uint32_t device_id)
    LUMATUNER_NOEXCEPT;

/* Debug log. */

/** A debug log: a queue of lines and the thread that writes them to a file
 * or the log server. Any number of threads may log through one at once. */
typedef struct lumatuner_debug_t lumatuner_debug_t;

/** A disabled log with its writer thread running, or null. */
LUMATUNER_API lumatuner_debug_t *lumatuner_debug_create(void)
    LUMATUNER_NOEXCEPT;
/** Stops the writer (up to about a second, whatever the sink is doing) and
 * drops queued lines. Null does nothing. */
LUMATUNER_API void lumatuner_debug_destroy(lumatuner_debug_t *dbg)
    LUMATUNER_NOEXCEPT;
/** Text put after the timestamp of every line; null for none. Copied. */
LUMATUNER_API void lumatuner_debug_set_prefix(
    lumatuner_debug_t *dbg, const char *prefix) LUMATUNER_NOEXCEPT;
/** File to append lines to; null sends them to the log server. Copied. A
 * FIFO without a reader, or one that stops reading, is not waited for: the
 * lines wait in the queue. The file is not inherited by child processes. */
LUMATUNER_API void lumatuner_debug_set_filename(
    lumatuner_debug_t *dbg, const char *filename) LUMATUNER_NOEXCEPT;
/** Opens the sink and accepts lines from now on. */
LUMATUNER_API void lumatuner_debug_enable(lumatuner_debug_t *dbg)
    LUMATUNER_NOEXCEPT;
/** Stops accepting lines, drops queued ones and closes the sink. Neither
 * this, enable nor set_filename waits for a sink that is writing. */
LUMATUNER_API void lumatuner_debug_disable(lumatuner_debug_t *dbg)
    LUMATUNER_NOEXCEPT;
/** 1 when dbg is non-null and enabled. */
LUMATUNER_API int lumatuner_debug_enabled(lumatuner_debug_t *dbg)
    LUMATUNER_NOEXCEPT;
/** Waits until the queue is empty or timeout_ms has passed. */
LUMATUNER_API void lumatuner_debug_flush(
    lumatuner_debug_t *dbg, uint64_t timeout_ms) LUMATUNER_NOEXCEPT;
/** Queues one line; never does I/O on the caller's thread. dbg may be null. */
LUMATUNER_API void lumatuner_debug_printf(lumatuner_debug_t *dbg,
                                          const char *fmt,
                                          ...) LUMATUNER_NOEXCEPT
    LUMATUNER_PRINTF(2, 3);
/** lumatuner_debug_printf with a va_list. */
LUMATUNER_API void lumatuner_debug_vprintf(lumatuner_debug_t *dbg,
                                           const char *fmt,
                                           va_list args) LUMATUNER_NOEXCEPT
    LUMATUNER_PRINTF(2, 0);

/* Control session. */

/** A control session: one TCP connection to one box, for get, set and
 * firmware upload. */
typedef struct lumatuner_control_t lumatuner_control_t;

/** A session for the box with this identifier and/or address; it connects
 * on first use. Null when memory runs out. */
LUMATUNER_API lumatuner_control_t *lumatuner_control_create(
    uint32_t device_id, uint32_t device_ip) LUMATUNER_NOEXCEPT;
/** Closes the connection and frees the session; null does nothing. */
LUMATUNER_API void lumatuner_control_destroy(lumatuner_control_t *cs)
    LUMATUNER_NOEXCEPT;
/** Closes the connection and aims the session at another box. */
LUMATUNER_API void lumatuner_control_set_device(
    lumatuner_control_t *cs, uint32_t device_id,
    uint32_t device_ip) LUMATUNER_NOEXCEPT;
/** Logs the session's failures through dbg (borrowed; null for none). */
LUMATUNER_API void lumatuner_control_set_debug(
    lumatuner_control_t *cs, lumatuner_debug_t *dbg) LUMATUNER_NOEXCEPT;
/** Actual identifier / address of the box, connecting first; 0 on failure. */
LUMATUNER_API uint32_t lumatuner_control_get_device_id(lumatuner_control_t *cs)
    LUMATUNER_NOEXCEPT;
/** Actual address of the box, connecting first; 0 on failure. */
LUMATUNER_API uint32_t lumatuner_control_get_device_ip(lumatuner_control_t *cs)
    LUMATUNER_NOEXCEPT;
/** The values given to create or set_device; no network. */
LUMATUNER_API uint32_t lumatuner_control_get_device_id_requested(
    lumatuner_control_t *cs) LUMATUNER_NOEXCEPT;
/** The address given to create or set_device; no network. */
LUMATUNER_API uint32_t lumatuner_control_get_device_ip_requested(
    lumatuner_control_t *cs) LUMATUNER_NOEXCEPT;
/** This host's address on the control connection, connecting first; 0 on
 * failure. */
LUMATUNER_API uint32_t lumatuner_control_get_local_addr(lumatuner_control_t *cs)
    LUMATUNER_NOEXCEPT;
/** Seals tx (a payload written after a reset) as frame type `type`, sends
 * it and, when rx is given, waits up to 5000 ms for a reply of type + 1,
 * left opened in rx. Returns 1 or -1. The session's own buffers are not
 * touched. */
LUMATUNER_API int lumatuner_control_send_recv(lumatuner_control_t *cs,
                                              lumatuner_pkt_t *tx,
                                              lumatuner_pkt_t *rx,
                                              uint16_t type) LUMATUNER_NOEXCEPT;
/** Reads / writes a variable: 1 value (in *pvalue), 0 refused (text in
 * *perror), -1 failure. Either out may be null. A name or value too long
 * for one request returns -1 and sends nothing. */
LUMATUNER_API int lumatuner_control_get(lumatuner_control_t *cs,
                                        const char *name, char **pvalue,
                                        char **perror) LUMATUNER_NOEXCEPT;
/** Writes a variable: 1 with the value now held in *pvalue, 0 refused
 * (text in *perror), -1 failure. Texts as for lumatuner_control_get. */
LUMATUNER_API int lumatuner_control_set(lumatuner_control_t *cs,
                                        const char *name, const char *value,
                                        char **pvalue,
                                        char **perror) LUMATUNER_NOEXCEPT;
/** Uploads a firmware image read from the stream's position to its end:
 * 1 accepted, 0 empty image or refused, -1 failure. */
LUMATUNER_API int lumatuner_control_upgrade(
    lumatuner_control_t *cs, FILE *upgrade_file) LUMATUNER_NOEXCEPT;

/* Video receiver. */

/** A video receiver: a UDP socket, a receive thread and a ring of whole
 * datagrams that the host takes blocks from. */
typedef struct lumatuner_video_t lumatuner_video_t;

/** Counters of a video receiver since it was made or last flushed. */
typedef struct lumatuner_video_stats_t {
  int32_t pkt_count;  /**< whole 1316-byte datagrams received */
  int32_t te_count;   /**< transport packets with the error bit set */
  int32_t miss_count; /**< continuity-counter gaps */
  int32_t drop_count; /**< datagrams lost because the ring was full */
} lumatuner_video_stats_t;

/** Binds UDP listen_port (0: a random port from 32768 to 65535) and starts
 * the receive thread with a ring of buffer_size bytes rounded down to whole
 * datagrams. Null on failure, buffer_size below DATAGRAM_SIZE included. */
LUMATUNER_API lumatuner_video_t *lumatuner_video_create(
    uint16_t listen_port, uint32_t buffer_size) LUMATUNER_NOEXCEPT;
/** Stops the thread (within about a second) and frees the ring. */
LUMATUNER_API void lumatuner_video_destroy(lumatuner_video_t *vs)
    LUMATUNER_NOEXCEPT;
/** Logs the receiver's failures through dbg (borrowed; null for none). */
LUMATUNER_API void lumatuner_video_set_debug(
    lumatuner_video_t *vs, lumatuner_debug_t *dbg) LUMATUNER_NOEXCEPT;
/** The bound UDP port, or 0 on failure. */
LUMATUNER_API uint16_t lumatuner_video_get_local_port(lumatuner_video_t *vs)
    LUMATUNER_NOEXCEPT;
/** Releases the previous block and hands out the next one: whole datagrams,
 * at most max_size bytes, never wrapping. Null (and *actual_size 0) when
 * nothing is buffered. The block stays valid until the next recv, flush or
 * destroy. */
LUMATUNER_API uint8_t *lumatuner_video_recv(
    lumatuner_video_t *vs, uint32_t max_size,
    uint32_t *actual_size) LUMATUNER_NOEXCEPT;
/** Blocks until at least min_bytes beyond the block that recv handed out
 * are buffered (whole datagrams, at least one, at most what the ring can
 * hold beside that block), timeout_ms passes, or no more can come.
 * Returns LUMATUNER_WAIT_READY, _TIMEOUT, _FAILED (the socket failed),
 * _DESTROYED (another thread destroyed vs, which is gone) or _NO_RECEIVER
 * (null). READY comes before FAILED while enough is buffered, and after
 * any result but DESTROYED what is buffered stays readable. The block
 * held is not released; take data with lumatuner_video_recv, as usual.
 * The receive thread wakes the caller once, when enough is in. */
LUMATUNER_API int lumatuner_video_wait(lumatuner_video_t *vs,
                                       uint32_t min_bytes,
                                       uint32_t timeout_ms) LUMATUNER_NOEXCEPT;
/** Drops all buffered data and zeroes the statistics. */
LUMATUNER_API void lumatuner_video_flush(lumatuner_video_t *vs)
    LUMATUNER_NOEXCEPT;
/** Logs "video sock: pkt=%ld te=%ld miss=%ld drop=%ld". */
LUMATUNER_API void lumatuner_video_debug_print_stats(lumatuner_video_t *vs)
    LUMATUNER_NOEXCEPT;
/** Copies the four counters. */
LUMATUNER_API void lumatuner_video_get_stats(
    lumatuner_video_t *vs, lumatuner_video_stats_t *stats) LUMATUNER_NOEXCEPT;

/* Device handle. */

/** A handle for one tuner of one box: its control session, its receiver
 * (made on first use) and the tuner number. */
typedef struct lumatuner_device_t lumatuner_device_t;

/** A tuner's "/tunerN/status", decoded. */
typedef struct lumatuner_tuner_status_t {
  char ch_text[32];   /**< Channel as the box reports it ("auto:189000000"). */
  char lock_text[32]; /**< Lock state: "none", a modulation, or "(modulation)"
                         when unusable. */
  int32_t has_signal; /**< ss is 25 or more */
  int32_t locked;     /**< lock_text is neither "none" nor "(..." */
  int32_t lock_unusable; /**< lock_text begins with "(" */
  uint32_t ss;           /**< Signal strength, 0 to 100. */
  uint32_t snq;          /**< Signal-to-noise quality, 0 to 100. */
  uint32_t seq;          /**< Symbol error quality, 0 to 100. */
  uint32_t bps;          /**< Bit rate of the multiplex. */
  uint32_t pps; /**< Transport packets per second sent to the target. */
} lumatuner_tuner_status_t;

/** One point of "/tunerN/plotsample": the upper and lower edge of the
 * constellation trace. */
typedef struct lumatuner_plot_sample_t {
  int16_t upper; /**< Upper edge. */
  int16_t lower; /**< Lower edge. */
} lumatuner_plot_sample_t;

/** A handle for one tuner; tries to reach the box to learn its identifier
 * but succeeds when it cannot. Null when memory runs out. */
LUMATUNER_API lumatuner_device_t *lumatuner_device_create(
    uint32_t device_id, uint32_t device_ip, uint32_t tuner) LUMATUNER_NOEXCEPT;
/** From "XXXXXXXX", "XXXXXXXX-N", "a.b.c.d" or a host name; null when no
 * form gives a handle. */
LUMATUNER_API lumatuner_device_t *lumatuner_device_create_from_str(
    const char *device_str) LUMATUNER_NOEXCEPT;
/** Destroys the video receiver, then the control session; sends nothing. */
LUMATUNER_API void lumatuner_device_destroy(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** Aims the handle at another box; its session closes its connection and
 * reconnects on next use. No network. */
LUMATUNER_API void lumatuner_device_set_device(
    lumatuner_device_t *hd, uint32_t device_id,
    uint32_t device_ip) LUMATUNER_NOEXCEPT;
/** Selects the tuner that later tuner calls address; no network. */
LUMATUNER_API void lumatuner_device_set_tuner(
    lumatuner_device_t *hd, uint32_t tuner) LUMATUNER_NOEXCEPT;
/** Accepts "N" and "/tunerN": 1, or -1 leaving the handle unchanged. */
LUMATUNER_API int lumatuner_device_set_tuner_from_str(
    lumatuner_device_t *hd, const char *tuner_str) LUMATUNER_NOEXCEPT;
/** Logs the handle's failures, and its session's and receiver's, through
 * dbg (borrowed; null for none). */
LUMATUNER_API void lumatuner_device_set_debug(
    lumatuner_device_t *hd, lumatuner_debug_t *dbg) LUMATUNER_NOEXCEPT;
/** Actual identifier of the box, connecting first; 0 on failure. */
LUMATUNER_API uint32_t lumatuner_device_get_device_id(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** Actual address of the box, connecting first; 0 on failure. */
LUMATUNER_API uint32_t lumatuner_device_get_device_ip(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** The identifier the handle was made or set with; no network. */
LUMATUNER_API uint32_t lumatuner_device_get_device_id_requested(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** The address the handle was made or set with; no network. */
LUMATUNER_API uint32_t lumatuner_device_get_device_ip_requested(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** The tuner number the handle addresses; no network. */
LUMATUNER_API uint32_t lumatuner_device_get_tuner(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** "XXXXXXXX-N" of the actual identifier and the tuner; owned by the handle,
 * valid while it lives. */
LUMATUNER_API const char *lumatuner_device_get_name(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** The handle's session; the handle keeps ownership. */
LUMATUNER_API lumatuner_control_t *lumatuner_device_get_control_sock(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** This host's address towards the box, connecting first; 0 on failure. */
LUMATUNER_API uint32_t lumatuner_device_get_local_machine_addr(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** The handle's video receiver, created on first use; null if it cannot be. */
LUMATUNER_API lumatuner_video_t *lumatuner_device_get_video_sock(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;

/** Tuner and box variables. Getters hand out texts valid until the next
 * request through the handle; a refusal gives 0 with a null value. */
LUMATUNER_API int lumatuner_device_get_tuner_streaminfo(
    lumatuner_device_t *hd, char **pstreaminfo) LUMATUNER_NOEXCEPT;
/** Reads "/tunerN/channel"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_get_tuner_channel(
    lumatuner_device_t *hd, char **pchannel) LUMATUNER_NOEXCEPT;
/** Reads "/tunerN/channelmap"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_get_tuner_channelmap(
    lumatuner_device_t *hd, char **pchannelmap) LUMATUNER_NOEXCEPT;
/** Reads "/tunerN/filter"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_get_tuner_filter(
    lumatuner_device_t *hd, char **pfilter) LUMATUNER_NOEXCEPT;
/** Reads "/tunerN/program"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_get_tuner_program(
    lumatuner_device_t *hd, char **pprogram) LUMATUNER_NOEXCEPT;
/** Reads "/tunerN/target"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_get_tuner_target(
    lumatuner_device_t *hd, char **ptarget) LUMATUNER_NOEXCEPT;
/** Decoded "/tunerN/plotsample": *psamples valid until the next request
 * through the handle. */
LUMATUNER_API int lumatuner_device_get_tuner_plotsample(
    lumatuner_device_t *hd, lumatuner_plot_sample_t **psamples,
    size_t *pcount) LUMATUNER_NOEXCEPT;
/** Reads "/ir/target"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_get_ir_target(
    lumatuner_device_t *hd, char **ptarget) LUMATUNER_NOEXCEPT;
/** Reads "/lineup/location"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_get_lineup_location(
    lumatuner_device_t *hd, char **plocation) LUMATUNER_NOEXCEPT;
/** "/sys/version" and the decimal number it begins with (0 when none). */
LUMATUNER_API int lumatuner_device_get_version(
    lumatuner_device_t *hd, char **pversion_str,
    uint32_t *pversion_num) LUMATUNER_NOEXCEPT;
/** Sets "/tunerN/channel" ("none", "auto:<Hz>", "<map>:<n>"); 1, 0
 * refused, -1 failure. */
LUMATUNER_API int lumatuner_device_set_tuner_channel(
    lumatuner_device_t *hd, const char *channel) LUMATUNER_NOEXCEPT;
/** Sets "/tunerN/channelmap"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_set_tuner_channelmap(
    lumatuner_device_t *hd, const char *channelmap) LUMATUNER_NOEXCEPT;
/** Sets "/tunerN/filter" (PID ranges such as "0x0000-0x1fff"); 1, 0
 * refused, -1 failure. */
LUMATUNER_API int lumatuner_device_set_tuner_filter(
    lumatuner_device_t *hd, const char *filter) LUMATUNER_NOEXCEPT;
/** Encodes 8192 PID flags into the filter text; 0 (nothing sent) when the
 * text would not fit in 1024 bytes. */
LUMATUNER_API int lumatuner_device_set_tuner_filter_by_array(
    lumatuner_device_t *hd,
    const unsigned char filter_array[8192]) LUMATUNER_NOEXCEPT;
/** Sets "/tunerN/program"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_set_tuner_program(
    lumatuner_device_t *hd, const char *program) LUMATUNER_NOEXCEPT;
/** Sets "/tunerN/target" ("a.b.c.d:port" or "none"); 1, 0
 * refused, -1 failure. */
LUMATUNER_API int lumatuner_device_set_tuner_target(
    lumatuner_device_t *hd, const char *target) LUMATUNER_NOEXCEPT;
/** Sets "/ir/target"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_set_ir_target(
    lumatuner_device_t *hd, const char *target) LUMATUNER_NOEXCEPT;
/** Sets "/lineup/location"; 1, 0 refused, -1 failure. */
LUMATUNER_API int lumatuner_device_set_lineup_location(
    lumatuner_device_t *hd, const char *location) LUMATUNER_NOEXCEPT;
/** Any variable by name; the box's error text comes back in *perror. */
LUMATUNER_API int lumatuner_device_get_var(lumatuner_device_t *hd,
                                           const char *name, char **pvalue,
                                           char **perror) LUMATUNER_NOEXCEPT;
/** Writes any variable by name; 1 with the value now held in *pvalue, 0
 * refused (text in *perror), -1 failure. */
LUMATUNER_API int lumatuner_device_set_var(lumatuner_device_t *hd,
                                           const char *name, const char *value,
                                           char **pvalue,
                                           char **perror) LUMATUNER_NOEXCEPT;

/** Tuner status. The record is cleared first, so a failed read leaves it
 * cleared. */
LUMATUNER_API int lumatuner_device_get_tuner_status(
    lumatuner_device_t *hd,
    lumatuner_tuner_status_t *status) LUMATUNER_NOEXCEPT;
/** Colour that grades the signal strength of a status record; no network. */
LUMATUNER_API uint32_t lumatuner_device_get_tuner_status_ss_color(
    const lumatuner_tuner_status_t *status) LUMATUNER_NOEXCEPT;
/** Colour that grades the signal-to-noise quality; no network. */
LUMATUNER_API uint32_t lumatuner_device_get_tuner_status_snq_color(
    const lumatuner_tuner_status_t *status) LUMATUNER_NOEXCEPT;
/** Colour that grades the symbol error quality; no network. */
LUMATUNER_API uint32_t lumatuner_device_get_tuner_status_seq_color(
    const lumatuner_tuner_status_t *status) LUMATUNER_NOEXCEPT;
/** Reads the status every 250 ms until there is no signal, a lock state, or
 * ten reads; 1 when the status could be read (lock is in the record). */
LUMATUNER_API int lumatuner_device_wait_for_lock(
    lumatuner_device_t *hd,
    lumatuner_tuner_status_t *status) LUMATUNER_NOEXCEPT;

/** Streaming. Start points the tuner at this host and the receiver. */
LUMATUNER_API int lumatuner_device_set_tuner_target_to_local(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** Sets the tuner's target to this host and the receiver (made on first
 * use), lets the change settle, then drops what was buffered: 1, 0
 * refused, -1 failure. */
LUMATUNER_API int lumatuner_device_stream_start(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** Next block of received stream, as lumatuner_video_recv; null when
 * nothing is buffered or there is no receiver. Never blocks. */
LUMATUNER_API uint8_t *lumatuner_device_stream_recv(
    lumatuner_device_t *hd, uint32_t max_size,
    uint32_t *pactual_size) LUMATUNER_NOEXCEPT;
/** lumatuner_video_wait on the handle's receiver: LUMATUNER_WAIT_NO_RECEIVER
 * when it has none yet, and LUMATUNER_WAIT_STOPPED once the stream is
 * stopped (at once for a wait in progress on another thread) until a start
 * succeeds, unless enough is buffered. */
LUMATUNER_API int lumatuner_device_stream_wait(
    lumatuner_device_t *hd, uint32_t min_bytes,
    uint32_t timeout_ms) LUMATUNER_NOEXCEPT;
/** Drops buffered stream data and zeroes the receiver's counters. */
LUMATUNER_API void lumatuner_device_stream_flush(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** Sets the target to "none"; buffered data stays readable. Then, whatever
 * the box answered, a wait in progress and every wait until a start
 * succeeds end with LUMATUNER_WAIT_STOPPED (unless enough is buffered). */
LUMATUNER_API int lumatuner_device_stream_stop(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** Logs the box's "/tunerN/debug" text and the receiver's counters. */
LUMATUNER_API void lumatuner_device_debug_print_video_stats(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;

/** Model and firmware. The model text is owned by the handle (null on
 * communication failure). */
LUMATUNER_API const char *lumatuner_device_get_model_str(lumatuner_device_t *hd)
    LUMATUNER_NOEXCEPT;
/** Channel plans (a mask) the model receives over the air; 0 when the model
 * is unknown or cannot be read. */
LUMATUNER_API uint32_t lumatuner_device_model_channel_map_antenna(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** Channel plans (a mask) the model receives on cable; 0 as above. */
LUMATUNER_API uint32_t lumatuner_device_model_channel_map_cable(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** Every channel plan (a mask) the model receives; 0 as above. */
LUMATUNER_API uint32_t lumatuner_device_model_channel_map_all(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** 1 firmware recent enough, 0 too old, -1 the version could not be read. */
LUMATUNER_API int lumatuner_device_firmware_version_check(
    lumatuner_device_t *hd) LUMATUNER_NOEXCEPT;
/** Quiets tuners 0 and 1, then uploads the image. */
LUMATUNER_API int lumatuner_device_upgrade(
    lumatuner_device_t *hd, FILE *upgrade_file) LUMATUNER_NOEXCEPT;

/* Link-local DHCP responder. */

/** A link-local DHCP responder running on a thread of its own. */
typedef struct lumatuner_dhcp_t lumatuner_dhcp_t;

/** Answers DHCP requests of boxes whose hardware address begins with
 * DEVICE_OUI with 169.254.X.Y from its last two bytes, out of the interface
 * each request came in on (no route needed). bind_address must lie in
 * 169.254.0.0/16 and be an address of one of this host's interfaces; the
 * responder then serves only that interface's link and names that address
 * as the server. 0 serves every interface as server 169.254.255.255. Needs
 * the privilege to bind UDP port 67. Null on failure: another address, an
 * address on no interface, port 67 taken (by any socket, another responder
 * of this or another process among them, unless that one serves only
 * another link), no memory or no thread. */
LUMATUNER_API lumatuner_dhcp_t *lumatuner_dhcp_create(uint32_t bind_address)
    LUMATUNER_NOEXCEPT;
/** Stops the thread within about a second. */
LUMATUNER_API void lumatuner_dhcp_destroy(lumatuner_dhcp_t *dhcp)
    LUMATUNER_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* Channel list and channel scan (C++ linkage). */

/** One channel of a channel plan. Entries are static and never freed. */
typedef struct lumatuner_channel_entry_t {
  const struct lumatuner_channel_entry_t
      *next;              /**< Next entry of the same plan, or null. */
  uint32_t channel_map;   /**< The plan (one LUMATUNER_CHANNEL_MAP_ bit). */
  uint32_t frequency;     /**< Centre frequency in Hz. */
  uint8_t channel_number; /**< Channel number in the plan. */
  char name[16];          /**< "us-bcast:2" */
} lumatuner_channel_entry_t;

#ifdef __cplusplus

/** The process-wide channel list is built on first use and read-only
 * afterwards: safe from any thread. Entries are owned by the library. */
LUMATUNER_API uint32_t lumatuner_channel_entry_channel_map(
    const lumatuner_channel_entry_t *entry) LUMATUNER_NOEXCEPT;
/** Channel number of the entry in its plan. */
LUMATUNER_API uint8_t lumatuner_channel_entry_channel_number(
    const lumatuner_channel_entry_t *entry) LUMATUNER_NOEXCEPT;
/** Centre frequency of the entry in Hz. */
LUMATUNER_API uint32_t lumatuner_channel_entry_frequency(
    const lumatuner_channel_entry_t *entry) LUMATUNER_NOEXCEPT;
/** Name of the entry ("us-bcast:2"); static, never freed. */
LUMATUNER_API const char *lumatuner_channel_entry_name(
    const lumatuner_channel_entry_t *entry) LUMATUNER_NOEXCEPT;
/** First / next entry in frequency order whose plan is in the mask, or null. */
LUMATUNER_API const lumatuner_channel_entry_t *lumatuner_channel_list_first(
    uint32_t channel_map) LUMATUNER_NOEXCEPT;
/** Entry after entry among the plans of the mask, or null after the last. */
LUMATUNER_API const lumatuner_channel_entry_t *lumatuner_channel_list_next(
    uint32_t channel_map,
    const lumatuner_channel_entry_t *entry) LUMATUNER_NOEXCEPT;
/** Entries of the plans of the mask. */
LUMATUNER_API uint32_t lumatuner_channel_list_total_count(uint32_t channel_map)
    LUMATUNER_NOEXCEPT;
/** Distinct frequencies among the plans of the mask. */
LUMATUNER_API uint32_t
lumatuner_channel_list_frequency_count(uint32_t channel_map) LUMATUNER_NOEXCEPT;
/** 0 when no plan of the mask has the channel / frequency. */
LUMATUNER_API uint32_t lumatuner_channel_number_to_frequency(
    uint32_t channel_map, uint8_t channel) LUMATUNER_NOEXCEPT;
/** Channel number at frequency (within half a channel) in the plans of the
 * mask, or 0. */
LUMATUNER_API uint8_t lumatuner_channel_frequency_to_number(
    uint32_t channel_map, uint32_t frequency) LUMATUNER_NOEXCEPT;

/** Scan callback: the caller's extra arguments (positioned at the first, for
 * every call), the event ("SCANNING", "LOCK", "PROGRAM") and its text, both
 * valid only during the call. Above 0 continues. */
typedef int (*channelscan_callback_t)(va_list args, const char *type,
                                      const char *text);
/** Scans the frequency at *pentry (null: the mask's first) and moves *pentry
 * to the next frequency (null after the last). Returns 1, the first result
 * of 0 or less, or -1 when memory runs out; 0 without tuning when the mask
 * selects nothing. */
LUMATUNER_API int channelscan_execute_single(
    lumatuner_device_t *hd, uint32_t channel_map,
    const lumatuner_channel_entry_t **pentry, channelscan_callback_t callback,
    ...) LUMATUNER_NOEXCEPT;
/** Scans every frequency of the mask: 1, 0 when it selects nothing, or the
 * first result of 0 or less. */
LUMATUNER_API int channelscan_execute_all(lumatuner_device_t *hd,
                                          uint32_t channel_map,
                                          channelscan_callback_t callback,
                                          ...) LUMATUNER_NOEXCEPT;

#endif /* __cplusplus */

#endif /* LUMATUNER_H */
