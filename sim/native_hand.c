/* A simulated hand that answers Modbus RTU at once: a pseudo-terminal, one slave, a holding
 * and an input bank of 65536 registers, function codes 0x03, 0x04, 0x06 and 0x10. The
 * benchmark's peer, and the hand for tests whose replies must beat a short deadline on a
 * loaded machine.
 *
 *   qv_native_hand [--slave N] [--baud B] [--stamps PATH]
 *
 * Prints the port's path on the first line of standard output, then serves until standard
 * input closes. With --baud, each reply leaves after the time the request and the reply take
 * on a wire at B bit/s (10 bits a byte), as a real RS-485 line would make it wait. With
 * --stamps, the arrival time (CLOCK_MONOTONIC, ns) and the first register of every request go
 * to PATH, one "ns address" line each, when the hand ends (the collector benchmark's ticks). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static uint16_t holding[65536];
static uint16_t inputs[65536];

static uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

static size_t finish(uint8_t* out, size_t n) {
    uint16_t crc = crc16(out, n);
    out[n] = crc & 0xFF;
    out[n + 1] = crc >> 8;
    return n + 2;
}

static size_t exception(uint8_t* out, uint8_t slave, uint8_t fc, uint8_t code) {
    out[0] = slave;
    out[1] = fc | 0x80;
    out[2] = code;
    return finish(out, 3);
}

/* Length of the request at the start of buf, or 0 when more bytes are needed. */
static size_t request_length(const uint8_t* buf, size_t n) {
    if (n < 2) return 0;
    switch (buf[1]) {
        case 0x03: case 0x04: case 0x06: return 8;
        case 0x10: return n >= 7 ? 9u + buf[6] : 0;
        default: return n; /* unknown: take what came */
    }
}

static size_t serve(const uint8_t* req, size_t n, uint8_t slave, uint8_t* out) {
    if (n < 4 || crc16(req, n - 2) != (uint16_t)(req[n - 2] | req[n - 1] << 8)) return 0;
    if (req[0] != slave) return 0;
    uint8_t fc = req[1];
    if (n < 8) return exception(out, slave, fc, 1);
    uint16_t addr = (uint16_t)(req[2] << 8 | req[3]);
    uint16_t count = (uint16_t)(req[4] << 8 | req[5]);
    switch (fc) {
        case 0x03:
        case 0x04: {
            if (count < 1 || count > 125) return exception(out, slave, fc, 3);
            if ((uint32_t)addr + count > 65536) return exception(out, slave, fc, 2);
            const uint16_t* bank = fc == 0x03 ? holding : inputs;
            out[0] = slave;
            out[1] = fc;
            out[2] = (uint8_t)(2 * count);
            for (unsigned i = 0; i < count; ++i) {
                out[3 + 2 * i] = bank[addr + i] >> 8;
                out[4 + 2 * i] = bank[addr + i] & 0xFF;
            }
            return finish(out, 3 + 2u * count);
        }
        case 0x06:
            holding[addr] = count;
            memcpy(out, req, 6);
            return finish(out, 6);
        case 0x10:
            if (count < 1 || count > 123 || req[6] != 2 * count || n != 9u + req[6])
                return exception(out, slave, fc, 3);
            if ((uint32_t)addr + count > 65536) return exception(out, slave, fc, 2);
            for (unsigned i = 0; i < count; ++i) holding[addr + i] = (uint16_t)(req[7 + 2 * i] << 8 | req[8 + 2 * i]);
            memcpy(out, req, 6);
            return finish(out, 6);
        default:
            return exception(out, slave, fc, 1);
    }
}

struct stamp {
    long long ns;
    uint16_t addr;
};
static struct stamp* stamps;
static size_t stamp_count, stamp_cap;

static void note_request(const uint8_t* req, size_t n) {
    if (n < 4) return;
    if (stamp_count == stamp_cap) {
        size_t cap = stamp_cap ? 2 * stamp_cap : 65536;
        struct stamp* more = realloc(stamps, cap * sizeof *more);
        if (!more) return;
        stamps = more;
        stamp_cap = cap;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    stamps[stamp_count].ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    stamps[stamp_count].addr = (uint16_t)(req[2] << 8 | req[3]);
    ++stamp_count;
}

static void write_stamps(const char* path) {
    FILE* f = fopen(path, "w");
    if (!f) {
        perror(path);
        return;
    }
    for (size_t i = 0; i < stamp_count; ++i) fprintf(f, "%lld %u\n", stamps[i].ns, stamps[i].addr);
    fclose(f);
}

static void wire_wait(size_t bytes, long baud) {
    if (baud <= 0) return;
    long long ns = (long long)bytes * 10 * 1000000000LL / baud;
    struct timespec ts = {ns / 1000000000LL, ns % 1000000000LL};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int main(int argc, char** argv) {
    int slave = 1;
    long baud = 0;
    const char* stamp_path = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--slave")) slave = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--baud")) baud = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--stamps")) stamp_path = argv[i + 1];
    }
    /* A hand with an identity, so that identity reads have something to give. */
    holding[901] = 1;
    const char* sn = "QVMRR24010001";
    for (int i = 0; i < 10; ++i) {
        uint8_t hi = i * 2 < (int)strlen(sn) ? sn[i * 2] : 0, lo = i * 2 + 1 < (int)strlen(sn) ? sn[i * 2 + 1] : 0;
        inputs[3010 + i] = (uint16_t)(hi << 8 | lo);
    }
    inputs[3000] = 0x5631; /* "V1" */

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) {
        perror("pty");
        return 1;
    }
    const char* path = ptsname(master);
    /* Held open for our whole life, so that reads of the master never see EIO between the
     * client's opens. */
    int keep = open(path, O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(keep, &t);
    cfmakeraw(&t);
    tcsetattr(keep, TCSANOW, &t);
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    printf("%s\n", path);
    fflush(stdout);

    uint8_t buf[512], out[512];
    size_t have = 0;
    struct pollfd fds[2] = {{master, POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            char c[64];
            if (read(0, c, sizeof c) <= 0) break;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t r = read(master, buf + have, sizeof buf - have);
        if (r <= 0) {
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            break;
        }
        have += (size_t)r;
        for (;;) {
            size_t need = request_length(buf, have);
            if (!need || need > have) {
                if (have == sizeof buf) have = 0; /* garbage: start over */
                break;
            }
            if (stamp_path) note_request(buf, need);
            size_t len = serve(buf, need, (uint8_t)slave, out);
            if (len) {
                wire_wait(need + len, baud);
                for (size_t done = 0; done < len;) {
                    ssize_t w = write(master, out + done, len - done);
                    if (w < 0 && errno != EINTR && errno != EAGAIN) break;
                    if (w > 0) done += (size_t)w;
                }
            }
            memmove(buf, buf + need, have - need);
            have -= need;
        }
    }
    close(keep);
    close(master);
    if (stamp_path) write_stamps(stamp_path);
    return 0;
}
