#include "package/extraction_writer.h"

#include <utility>

#include "util/file.h"

namespace {

// Writes every byte of `data` to the file; false on a failed or short write.
bool WriteAll(const HeldFile& file, const std::vector<char>& data) {
  const std::unique_ptr<std::streambuf> out = WriteHeldFile(file);
  const std::streamsize size = static_cast<std::streamsize>(data.size());
  return out && out->sputn(data.data(), size) == size;
}

// The writer thread: takes the jobs in order until kStop. After a failure it only drains the
// queue, so that the reader never waits on it.
void RunWriter(ExtractionWriter& writer) {
  HeldFile file;
  size_t fileEntry = 0;
  for (;;) {
    ExtractionJob job;
    {
      std::unique_lock<std::mutex> lock(writer.mutex);
      writer.changed.wait(lock, [&] { return !writer.jobs.empty(); });
      job = std::move(writer.jobs.front());
      writer.jobs.pop_front();
      writer.queuedBytes -= job.data.size();
    }
    writer.changed.notify_all();
    if (job.kind == ExtractionJob::Kind::kStop) break;
    bool ok = true;
    {
      std::lock_guard<std::mutex> lock(writer.mutex);
      if (writer.failed) continue;
    }
    switch (job.kind) {
      case ExtractionJob::Kind::kBegin:
        fileEntry = job.entry;
        ok = MakeHeldFile(job.folder.get(), job.folderPath, job.name, file);
        break;
      case ExtractionJob::Kind::kData:
        ok = WriteAll(file, job.data);
        break;
      case ExtractionJob::Kind::kEnd:
        ReleaseHeldFile(file);
        {
          std::lock_guard<std::mutex> lock(writer.mutex);
          ++writer.filesWritten;
        }
        break;
      case ExtractionJob::Kind::kDiscard:
        DeleteHeldFile(file);
        break;
      case ExtractionJob::Kind::kStop:
        break;
    }
    if (!ok) {
      // A file that did not come out whole is not left behind as if it had.
      DeleteHeldFile(file);
      std::lock_guard<std::mutex> lock(writer.mutex);
      writer.failed = true;
      writer.failedEntry = fileEntry;
    }
  }
  // Stopped in the middle of a file (the reader gave up): it is not left behind either.
  DeleteHeldFile(file);
}

// Queues each piece written as one kData job.
class QueueingBuffer : public std::streambuf {
 public:
  explicit QueueingBuffer(ExtractionWriter& writer) : writer_(writer) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    ExtractionJob job;
    job.kind = ExtractionJob::Kind::kData;
    job.data.assign(data, data + count);
    return QueueExtractionJob(writer_, std::move(job)) ? count : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

 private:
  ExtractionWriter& writer_;
};

}  // namespace

ExtractionWriter::ExtractionWriter() : thread([this] { RunWriter(*this); }) {}

ExtractionWriter::~ExtractionWriter() { FinishExtractionWriter(*this); }

bool QueueExtractionJob(ExtractionWriter& writer, ExtractionJob job) {
  std::unique_lock<std::mutex> lock(writer.mutex);
  // One job is always let in, however large: the queue never blocks on a single piece.
  writer.changed.wait(lock, [&] {
    return writer.failed || writer.queuedBytes == 0 ||
           writer.queuedBytes + job.data.size() <= kQueuedExtractionBytes;
  });
  if (writer.failed) return false;
  writer.queuedBytes += job.data.size();
  writer.jobs.push_back(std::move(job));
  lock.unlock();
  writer.changed.notify_all();
  return true;
}

bool FinishExtractionWriter(ExtractionWriter& writer) {
  if (writer.thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(writer.mutex);
      writer.jobs.push_back(ExtractionJob());  // kStop, after everything queued
    }
    writer.changed.notify_all();
    writer.thread.join();
  }
  std::lock_guard<std::mutex> lock(writer.mutex);
  return !writer.failed;
}

std::unique_ptr<std::streambuf> ExtractionDataBuffer(ExtractionWriter& writer) {
  return std::make_unique<QueueingBuffer>(writer);
}
