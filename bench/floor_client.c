/* The floor: the least a client can do per register read. Writes the 8-byte request for one
 * holding register and reads the 7-byte reply, N times, on a raw blocking port.
 *
 *   floor_client PORT N
 *
 * Prints one JSON object: p50 latency and CPU per request, in microseconds, and the requests
 * per second over the whole run. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double cpu_us(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int n = atoi(argv[2]);
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    /* Read holding register 901 of slave 1. */
    uint8_t req[8] = {0x01, 0x03, 0x03, 0x85, 0x00, 0x01, 0, 0};
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < 6; ++i) {
        crc ^= req[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    req[6] = crc & 0xFF;
    req[7] = crc >> 8;
    double* lat = malloc(sizeof(double) * (size_t)n);
    double cpu0 = cpu_us();
    double start = now_us();
    for (int i = 0; i < n; ++i) {
        double t0 = now_us();
        if (write(fd, req, sizeof req) != (ssize_t)sizeof req) return 1;
        uint8_t reply[7];
        for (size_t got = 0; got < sizeof reply;) {
            ssize_t r = read(fd, reply + got, sizeof reply - got);
            if (r <= 0) return 1;
            got += (size_t)r;
        }
        lat[i] = now_us() - t0;
    }
    double rate = n / ((now_us() - start) / 1e6);
    double cpu = (cpu_us() - cpu0) / n;
    qsort(lat, (size_t)n, sizeof(double), cmp);
    printf("{\"p50_us\": %.2f, \"cpu_us\": %.2f, \"rate\": %.1f}\n", lat[n / 2], cpu, rate);
    return 0;
}
