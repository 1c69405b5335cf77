/* Memory of a group of processes, counted among themselves: bench_pss PID... prints for each
 * PID "PID PSS_RUN RSS PRIVATE PSS_SYSTEM" in KiB, where
 *   PSS_RUN     each resident page split among the mappings of the given processes only, so
 *               other programs on the machine sharing the same library pages do not move it;
 *   RSS         resident pages;
 *   PRIVATE     resident pages mapped once on the whole machine (/proc/kpagecount == 1);
 *   PSS_SYSTEM  each page split by its machine-wide map count (what smaps calls Pss).
 * Page-frame numbers come from /proc/PID/pagemap, which shows them to root only. Used by
 * bench/memory.sh. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct {
  uint64_t pfn;
  int owner;
} Page;

static Page* pages = NULL;
static size_t count = 0, capacity = 0;

static void add(uint64_t pfn, int owner) {
  if (count == capacity) {
    capacity = capacity ? capacity * 2 : 1 << 16;
    pages = realloc(pages, capacity * sizeof *pages);
    if (!pages) {
      perror("bench_pss");
      exit(1);
    }
  }
  pages[count++] = (Page){pfn, owner};
}

static int by_pfn(const void* a, const void* b) {
  uint64_t x = ((const Page*)a)->pfn, y = ((const Page*)b)->pfn;
  return x < y ? -1 : x > y;
}

/* Reads the present pages of one process; only areas that smaps shows resident are walked
 * (the web process reserves tens of GiB it never touches). */
static int collect(int pid, int owner, long page_size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps", pid);
  FILE* smaps = fopen(path, "r");
  snprintf(path, sizeof path, "/proc/%d/pagemap", pid);
  int pagemap = open(path, O_RDONLY);
  if (!smaps || pagemap < 0) {
    fprintf(stderr, "bench_pss: cannot read process %d\n", pid);
    if (smaps) fclose(smaps);
    if (pagemap >= 0) close(pagemap);
    return -1;
  }
  char line[4096];
  uint64_t start = 0, end = 0;
  static uint64_t entries[4096];
  while (fgets(line, sizeof line, smaps)) {
    uint64_t a, b, rss;
    if (sscanf(line, "%" SCNx64 "-%" SCNx64 " ", &a, &b) == 2 &&
        strchr(line, '-') < strchr(line, ' ')) {
      start = a;
      end = b;
      continue;
    }
    if (sscanf(line, "Rss: %" SCNu64 " kB", &rss) != 1 || rss == 0) continue;
    for (uint64_t at = start; at < end;) {
      size_t n = (size_t)((end - at) / (uint64_t)page_size);
      if (n > sizeof entries / sizeof entries[0]) n = sizeof entries / sizeof entries[0];
      off_t offset = (off_t)(at / (uint64_t)page_size * sizeof(uint64_t));
      ssize_t got = pread(pagemap, entries, n * sizeof(uint64_t), offset);
      if (got <= 0) break;
      n = (size_t)got / sizeof(uint64_t);
      for (size_t i = 0; i < n; ++i) {
        uint64_t e = entries[i];
        if (!(e >> 63)) continue; /* not present (swapped or never touched) */
        uint64_t pfn = e & ((1ull << 55) - 1);
        if (pfn == 0) {
          fprintf(stderr, "bench_pss: no page-frame numbers (run as root)\n");
          exit(1);
        }
        add(pfn, owner);
      }
      at += (uint64_t)n * (uint64_t)page_size;
    }
  }
  fclose(smaps);
  close(pagemap);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_pss PID...\n");
    return 2;
  }
  const long page_size = sysconf(_SC_PAGESIZE);
  const int n = argc - 1;
  double* pss_run = calloc((size_t)n, sizeof(double));
  double* pss_sys = calloc((size_t)n, sizeof(double));
  uint64_t* rss = calloc((size_t)n, sizeof(uint64_t));
  uint64_t* private_pages = calloc((size_t)n, sizeof(uint64_t));
  int kpagecount = open("/proc/kpagecount", O_RDONLY);
  if (!pss_run || !pss_sys || !rss || !private_pages || kpagecount < 0) {
    perror("bench_pss");
    return 1;
  }
  for (int i = 0; i < n; ++i)
    if (collect(atoi(argv[i + 1]), i, page_size) != 0) return 1;
  qsort(pages, count, sizeof *pages, by_pfn);
  for (size_t i = 0; i < count;) {
    size_t j = i;
    while (j < count && pages[j].pfn == pages[i].pfn) ++j;
    uint64_t machine = 0;
    if (pread(kpagecount, &machine, sizeof machine, (off_t)(pages[i].pfn * sizeof machine)) !=
            (ssize_t)sizeof machine ||
        machine == 0)
      machine = j - i;
    for (size_t k = i; k < j; ++k) {
      pss_run[pages[k].owner] += 1.0 / (double)(j - i);
      pss_sys[pages[k].owner] += 1.0 / (double)machine;
      rss[pages[k].owner] += 1;
      if (machine == 1) private_pages[pages[k].owner] += 1;
    }
    i = j;
  }
  const double kib = (double)page_size / 1024.0;
  for (int i = 0; i < n; ++i)
    printf("%s %.0f %.0f %.0f %.0f\n", argv[i + 1], pss_run[i] * kib, (double)rss[i] * kib,
           (double)private_pages[i] * kib, pss_sys[i] * kib);
  return 0;
}
