/* A CPU-bound program for timing 65C02 emulation: a prime sieve, a CRC-32 over the sieve and an
 * insertion sort, repeated. It only computes; its exit code is a checksum, so two emulators that
 * run it can be checked against each other. */
#include <string.h>

#define SIEVE_SIZE 4096
#define SORT_SIZE 128
#define ROUNDS 60

static unsigned char composite[SIEVE_SIZE];
static unsigned int values[SORT_SIZE];

static unsigned int sieve(void) {
  unsigned int i, j, count = 0;
  memset(composite, 0, sizeof composite);
  for (i = 2; i < SIEVE_SIZE; ++i) {
    if (!composite[i]) {
      ++count;
      for (j = i + i; j < SIEVE_SIZE; j += i) composite[j] = 1;
    }
  }
  return count;
}

static unsigned long crc32(const unsigned char* data, unsigned int length) {
  unsigned long crc = 0xFFFFFFFFUL;
  unsigned char bit;
  while (length--) {
    crc ^= *data++;
    for (bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320UL : crc >> 1;
  }
  return ~crc;
}

static unsigned int sort(unsigned int seed) {
  unsigned int i, j, key;
  for (i = 0; i < SORT_SIZE; ++i) {
    seed = seed * 25173U + 13849U;
    values[i] = seed;
  }
  for (i = 1; i < SORT_SIZE; ++i) {
    key = values[i];
    for (j = i; j > 0 && values[j - 1] > key; --j) values[j] = values[j - 1];
    values[j] = key;
  }
  return values[0] ^ values[SORT_SIZE / 2] ^ values[SORT_SIZE - 1];
}

int main(void) {
  unsigned char round;
  unsigned long checksum = 0;
  for (round = 0; round < ROUNDS; ++round) {
    checksum += sieve();
    checksum ^= crc32(composite, 512);
    checksum += sort(round);
  }
  return (int)(checksum & 0x7F);
}
