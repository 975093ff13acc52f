// Writes extracted files on a thread of its own, so that inflating an entry and writing the
// ones before it overlap: the files are made and written in the order they are given, and
// what waits to be written is bounded (kQueuedExtractionBytes).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

// At most this many bytes wait for the writer; the reader waits while more would.
inline constexpr size_t kQueuedExtractionBytes = 4u << 20;

// One step for the writer thread.
struct ExtractionJob {
  enum class Kind { kBegin, kData, kEnd, kDiscard, kStop };
  Kind kind = Kind::kStop;
  size_t entry = 0;              // kBegin: the archive entry the file is for
  std::shared_ptr<void> folder;  // kBegin: the open folder it is made in
  std::wstring folderPath;       // kBegin: that folder's path (for lookups)
  std::wstring name;             // kBegin: the file's name in it
  std::vector<char> data;        // kData: the next bytes of the file
};

// The writer thread and what it shares with the reader. The reader queues a file's beginning,
// its data and its end (or, when the entry turned out bad, its discarding); a file the writer
// cannot make or write whole is deleted through its handle, and nothing more is written.
struct ExtractionWriter {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ExtractionJob> jobs;
  size_t queuedBytes = 0;
  bool failed = false;     // a file could not be made or written
  size_t failedEntry = 0;  // the entry of that file
  int filesWritten = 0;    // files written whole and closed
  std::thread thread;

  ExtractionWriter();
  ~ExtractionWriter();  // stops the thread (FinishExtractionWriter)
  ExtractionWriter(const ExtractionWriter&) = delete;
  ExtractionWriter& operator=(const ExtractionWriter&) = delete;
};

// Queues a job, waiting while the queue holds more than kQueuedExtractionBytes; false (and
// nothing queued) once the writer has failed.
bool QueueExtractionJob(ExtractionWriter& writer, ExtractionJob job);

// Lets the writer finish what is queued and waits for its thread to end; true when every file
// was written whole. Called again, it only tells the result.
bool FinishExtractionWriter(ExtractionWriter& writer);

// A stream buffer that queues what is written to it as kData jobs (copies of each piece);
// a write fails once the writer has. It must not outlive `writer`.
std::unique_ptr<std::streambuf> ExtractionDataBuffer(ExtractionWriter& writer);
