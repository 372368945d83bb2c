#include "pipeline/Streaming.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include "common/Parallel.h"
#include "formats/ImageFile.h"
#include "formats/png/PngReader.h"
#include "normalmap/FloatHeights.h"
#include "normalmap/Dequantize.h"
#include "normalmap/Heights.h"
#include "normalmap/NormalMap.h"
#include "platform/Platform.h"

namespace bumpnorm {
namespace {

// Deflating costs several times what generating does per pixel, so fewer
// pixels repay a thread than the generator's split assumes (as in writePng).
constexpr std::uint64_t kDeflateCostPerPixel = 8;
// Bands that may wait for a worker before the reading thread encodes one
// itself: enough to keep every worker fed, few enough that the heights of
// waiting bands stay a small part of the picture.
constexpr std::size_t kWaitingBandsPerWorker = 2;

constexpr const char* kNoAlphaMessage = "the picture stores no alpha to take the height from (--height alpha)";

std::unique_ptr<std::uint8_t[]> allocateBytes(std::size_t n) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[std::max<std::size_t>(n, 1)]);
}

// The rows of a heightmap as they arrive, one at a time, top first.
class HeightmapRows {
public:
    virtual ~HeightmapRows() = default;
    virtual std::int32_t width() const = 0;
    virtual std::int32_t height() const = 0;
    virtual int channels() const = 0;
    virtual int bitsPerSample() const = 0;
    // The next row in the record layout, valid until the next call.
    virtual const std::uint8_t* next(Error& error) = 0;
    // After the last row: whether the rest of the file is sound.
    virtual bool finish(Error& error) = 0;
};

// A PNG file decoded row by row (an interlaced one is decoded whole by the
// reader on the first row).
class PngRows final : public HeightmapRows {
public:
    bool open(ByteSource& source, const DecodeOptions& options, Error& error) {
        if (!reader_.open(source, options, error, PngRowLayout::kGreyAsOneSample)) return false;
        row_ = allocateBytes(reader_.rowBytes());
        if (row_) return true;
        error = Error::outOfMemory(width(), height());
        return false;
    }
    std::int32_t width() const override { return reader_.header().width; }
    std::int32_t height() const override { return reader_.header().height; }
    int channels() const override {
        const std::int32_t bits = reader_.header().recordBitsPerPixel;
        if (bits == 8 || bits == 16) return 1;
        return bits == 32 || bits == 64 ? 4 : 3;
    }
    int bitsPerSample() const override {
        const std::int32_t bits = reader_.header().recordBitsPerPixel;
        return bits == 16 || bits >= 48 ? 16 : 8;
    }
    const std::uint8_t* next(Error& error) override {
        return reader_.readRow(row_.get(), error) ? row_.get() : nullptr;
    }
    bool finish(Error& error) override { return reader_.finish(error); }

private:
    PngRowReader reader_;
    std::unique_ptr<std::uint8_t[]> row_;
};

// A picture read whole (BMP files), served row by row.
class RecordRows final : public HeightmapRows {
public:
    explicit RecordRows(Image picture) : picture_(std::move(picture)) {}
    std::int32_t width() const override { return picture_.width; }
    std::int32_t height() const override { return picture_.height; }
    int channels() const override { return picture_.channels(); }
    int bitsPerSample() const override { return picture_.bitsPerSample(); }
    const Image& picture() const { return picture_; }
    const std::uint8_t* next(Error&) override { return picture_.row(next_++); }
    bool finish(Error&) override {
        picture_.clear();
        return true;
    }

private:
    Image picture_;
    std::int32_t next_ = 0;
};

// Rebuilt heights (normalmap/Dequantize.h) served as the rows of a 16-bit
// grey picture.
class RebuiltRows final : public HeightmapRows {
public:
    explicit RebuiltRows(DequantizedHeights heights) : heights_(std::move(heights)) {}
    std::int32_t width() const override { return heights_.view().width; }
    std::int32_t height() const override { return heights_.view().height; }
    int channels() const override { return 1; }
    int bitsPerSample() const override { return heights_.view().bitsPerSample; }
    const std::uint8_t* next(Error&) override { return heights_.view().data + heights_.view().rowStride * next_++; }
    bool finish(Error&) override {
        heights_ = DequantizedHeights();
        return true;
    }

private:
    DequantizedHeights heights_;
    std::int32_t next_ = 0;
};

bool openHeightmapRows(ByteSource& source, const DecodeOptions& options, std::unique_ptr<HeightmapRows>& rows,
                       Error& error) {
    std::uint8_t head[8] = {};
    const auto headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), sizeof head));
    if (!source.readAt(0, head, headBytes, error)) return false;
    if (!options.raw.enabled && formatOfContent(head, headBytes) == OutputFormat::kPng) {
        auto png = std::make_unique<PngRows>();
        if (!png->open(source, options, error)) return false;
        rows = std::move(png);
        return true;
    }
    Image picture;
    if (!readImage(source, picture, error, options)) return false;
    rows = std::make_unique<RecordRows>(std::move(picture));
    return true;
}

// What one worker reuses from band to band.
struct BandWorkspace {
    std::unique_ptr<std::uint8_t[]> normalRows;
    std::size_t capacity = 0;
    PngBandWorkspace png;
};

// One streaming run: the reading thread hands in height rows; a band is
// queued once every height row it reads has arrived, and workers (and the
// reading thread, when the queue grows long) encode queued bands. Heights are
// kept in blocks of one band's rows, each freed when the last band reading it
// is done.
class BandPipeline {
public:
    BandPipeline(PngBandEncoder& encoder, const NormalRowEncoder& normals, std::int32_t height,
                 std::size_t heightRowBytes, EdgeMode edges, bool filtered)
        : encoder_(encoder),
          normals_(normals),
          height_(height),
          heightRowBytes_(heightRowBytes),
          edges_(edges),
          filtered_(filtered),
          bands_(encoder.bandCount()),
          blocks_(bands_),
          users_(bands_, 0),
          readyAt_(bands_),
          order_(bands_) {
        for (std::size_t b = 0; b < bands_; ++b) {
            const std::int32_t top = firstGenerated(b), last = encoder_.firstRowOf(b) + encoder_.rowsIn(b) - 1;
            readyAt_[b] = std::max({neighbourRow(top - 1), last, neighbourRow(last + 1)});
            for (std::size_t block : blocksReadBy(b)) ++users_[block];
        }
        // With wrap edges the band holding row 0 reads the last row: it is
        // queued at the end, after every band that can go earlier.
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::size_t a, std::size_t b) { return readyAt_[a] < readyAt_[b]; });
    }

    ~BandPipeline() { stopWorkers(); }

    // Starts up to `helpers` worker threads besides the reading one.
    void startWorkers(unsigned helpers) {
        try {
            for (unsigned i = 0; i < helpers; ++i) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer workers; the reading thread encodes what they cannot.
        }
        waitingLimit_ = workers_.size() * kWaitingBandsPerWorker;
    }

    // Where height row r goes; null when memory runs out.
    std::uint8_t* rowForHeights(std::int32_t r) {
        const std::size_t block = blockOf(r);
        const std::int32_t offset = r - encoder_.firstRowOf(block);
        if (offset == 0) {
            blocks_[block] = allocateBytes(heightRowBytes_ * static_cast<std::size_t>(encoder_.rowsIn(block)));
            if (!blocks_[block]) return nullptr;
        }
        return blocks_[block].get() + heightRowBytes_ * static_cast<std::size_t>(offset);
    }

    // Height row r has been written: queues the bands it completes.
    void rowArrived(std::int32_t r, BandWorkspace& workspace) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failed_) return;
        const std::size_t queued = queue_.size();
        while (nextInOrder_ < bands_ && readyAt_[order_[nextInOrder_]] <= r) queue_.push_back(order_[nextInOrder_++]);
        // Most rows complete no band; waking the workers for them would cost
        // the reading thread, which sets the pace, a system call per row.
        if (queue_.size() == queued) return;
        workAvailable_.notify_all();
        while (queue_.size() > waitingLimit_) encodeNext(lock, workspace);
    }

    // Encodes what is left on this thread too, then waits for the workers.
    void drain(BandWorkspace& workspace) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!queue_.empty()) encodeNext(lock, workspace);
        lock.unlock();
        stopWorkers();
    }

    // Stops the run: queued bands are dropped.
    void abandon() {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        queue_.clear();
    }

    bool failed(StreamFault& fault, Error& error) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault_ != StreamFault::kNone) {
            fault = fault_;
            error = error_;
            return true;
        }
        if (!workerOutOfMemory_) return false;
        fault = StreamFault::kMemory;
        error = Error::outOfMemory(normals_.width(), height_);
        return true;
    }

private:
    std::int32_t neighbourRow(std::int32_t r) const {
        if (edges_ == EdgeMode::kWrap) return wrapIndex(r, height_);
        return std::min(std::max(r, 0), height_ - 1);
    }

    std::size_t blockOf(std::int32_t r) const { return static_cast<std::size_t>(r / encoder_.bandRows()); }

    // The first normal row that band b generates: for a filter that reads
    // the row above the band, that row too.
    std::int32_t firstGenerated(std::size_t b) const {
        const std::int32_t first = encoder_.firstRowOf(b);
        return filtered_ && first > 0 ? first - 1 : first;
    }

    // The height blocks that band b reads, each once: at most four, kept
    // without allocating, since a worker thread must not throw.
    struct BlockSet {
        std::array<std::size_t, 4> blocks;
        std::size_t count;
        const std::size_t* begin() const { return blocks.data(); }
        const std::size_t* end() const { return blocks.data() + count; }
    };
    BlockSet blocksReadBy(std::size_t b) const {
        const std::int32_t top = firstGenerated(b), last = encoder_.firstRowOf(b) + encoder_.rowsIn(b) - 1;
        BlockSet set{{b, blockOf(top), blockOf(neighbourRow(top - 1)), blockOf(neighbourRow(last + 1))}, 4};
        std::sort(set.blocks.begin(), set.blocks.end());
        set.count = static_cast<std::size_t>(std::unique(set.blocks.begin(), set.blocks.end()) - set.blocks.begin());
        return set;
    }

    const std::uint8_t* heightRow(std::int32_t r) const {
        const std::size_t block = blockOf(r);
        return blocks_[block].get() + heightRowBytes_ * static_cast<std::size_t>(r - encoder_.firstRowOf(block));
    }

    void work() {
        try {
            BandWorkspace workspace;
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                workAvailable_.wait(lock, [&] { return !queue_.empty() || closed_; });
                if (queue_.empty()) return;
                encodeNext(lock, workspace);
            }
        } catch (const std::bad_alloc&) {
            // Nothing that allocates may run here; the reading thread makes
            // the message.
            const std::lock_guard<std::mutex> lock(mutex_);
            workerOutOfMemory_ = true;
            failed_ = true;
            queue_.clear();
        }
    }

    void stopWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        workAvailable_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }

    // Takes the first queued band and encodes it with the lock released.
    void encodeNext(std::unique_lock<std::mutex>& lock, BandWorkspace& workspace) {
        const std::size_t band = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Error error;
        const StreamFault fault = encodeBand(band, workspace, error);
        lock.lock();
        if (fault != StreamFault::kNone) {
            if (fault_ == StreamFault::kNone) {
                fault_ = fault;
                error_ = error;
            }
            failed_ = true;
            queue_.clear();
        }
        for (std::size_t block : blocksReadBy(band))
            if (--users_[block] == 0) blocks_[block].reset();
    }

    // Generates the band's normal rows (and, for a filter that reads it, the
    // row above) and hands them to the PNG encoder.
    StreamFault encodeBand(std::size_t band, BandWorkspace& workspace, Error& error) {
        const std::int32_t first = encoder_.firstRowOf(band), count = encoder_.rowsIn(band);
        const bool withAbove = firstGenerated(band) < first;
        const std::size_t rowBytes = normals_.rowBytes();
        const std::size_t needed = rowBytes * static_cast<std::size_t>(count + (withAbove ? 1 : 0));
        if (needed > workspace.capacity) {
            workspace.normalRows = allocateBytes(needed);
            workspace.capacity = workspace.normalRows ? needed : 0;
            if (!workspace.normalRows) {
                error = Error::outOfMemory(normals_.width(), height_);
                return StreamFault::kMemory;
            }
        }
        std::uint8_t* out = workspace.normalRows.get();
        for (std::int32_t r = withAbove ? first - 1 : first; r < first + count; ++r, out += rowBytes)
            normals_.encodeRow(heightRow(neighbourRow(r - 1)), heightRow(r), heightRow(neighbourRow(r + 1)), out);
        const std::uint8_t* rows = workspace.normalRows.get() + (withAbove ? rowBytes : 0);
        const std::uint8_t* above = withAbove ? workspace.normalRows.get() : nullptr;
        try {
            if (encoder_.encodeBand(band, above, rows, rowBytes, workspace.png, error)) return StreamFault::kNone;
        } catch (const std::bad_alloc&) {
            error = Error::outOfMemory(normals_.width(), height_);
        }
        return error.kind() == ErrorKind::kOutOfMemory ? StreamFault::kMemory : StreamFault::kOutput;
    }

    PngBandEncoder& encoder_;
    const NormalRowEncoder& normals_;
    const std::int32_t height_;
    const std::size_t heightRowBytes_;
    const EdgeMode edges_;
    const bool filtered_;
    const std::size_t bands_;

    mutable std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;  // one per band; written by the reading thread
    std::vector<unsigned> users_;                          // bands not yet done that read each block
    std::vector<std::int32_t> readyAt_;                    // the last height row each band reads
    std::vector<std::size_t> order_;                       // bands by readyAt_
    std::size_t nextInOrder_ = 0;
    std::deque<std::size_t> queue_;
    std::size_t waitingLimit_ = 0;
    bool closed_ = false;
    bool failed_ = false;
    bool workerOutOfMemory_ = false;
    StreamFault fault_ = StreamFault::kNone;
    Error error_;
    std::vector<std::thread> workers_;
};

// How a streamed heightmap is read under settings (the raw layout already
// resolved from the file's name).
DecodeOptions streamDecodeOptions(const ConvertSettings& settings) {
    DecodeOptions decode;
    decode.threads = settings.threads;
    decode.keepAlpha = needsAlpha(settings.height);
    decode.raw = settings.raw;
    decode.boundByBmpOutput = settings.boundByBmpOutput;
    return decode;
}

bool fail(StreamFault kind, const Error& cause, StreamFault& fault, Error& error) {
    fault = cause.kind() == ErrorKind::kOutOfMemory ? StreamFault::kMemory : kind;
    error = cause;
    return false;
}

// A float picture (read whole) gets its normal map whole, which is then
// encoded band by band on as many threads as the size repays: the same
// bytes as writePng gives.
bool encodeFloatPicture(const Image& picture, const ConvertSettings& settings, const PngWriteOptions& png,
                        std::unique_ptr<PngBandEncoder>& encoded, StreamFault& fault, Error& error) {
    Image normalMap;
    Error generateError;
    if (!generateFloatNormalMap(picture, settings.height, settings.invert, normalOptionsFor(settings, picture.width),
                                normalMap, generateError,
                                settings.threads))
        return fail(StreamFault::kHeightmap, generateError, fault, error);
    auto encoder = std::make_unique<PngBandEncoder>(normalMap.width, normalMap.height, normalMap.bitsPerPixel, png);
    const auto pixels = static_cast<std::uint64_t>(normalMap.width) * static_cast<std::uint64_t>(normalMap.height);
    std::vector<Error> errors(encoder->bandCount());
    std::atomic<bool> failed{false};
    parallelFor(encoder->bandCount(), threadsFor(pixels * kDeflateCostPerPixel, settings.threads),
                [&](unsigned, std::uint64_t begin, std::uint64_t end) {
                    PngBandWorkspace workspace;
                    for (std::uint64_t b = begin; b < end && !failed; ++b) {
                        const std::int32_t first = encoder->firstRowOf(b);
                        const std::uint8_t* above = first > 0 ? normalMap.row(first - 1) : nullptr;
                        try {
                            if (!encoder->encodeBand(b, above, normalMap.row(first), normalMap.rowBytes(), workspace,
                                                     errors[b]))
                                failed = true;
                        } catch (const std::bad_alloc&) {
                            errors[b] = Error::outOfMemory(normalMap.width, normalMap.height);
                            failed = true;
                        }
                    }
                });
    for (const Error& bandError : errors)
        if (bandError.kind() != ErrorKind::kNone) return fail(StreamFault::kOutput, bandError, fault, error);
    if (failed) return fail(StreamFault::kOutput, Error::outOfMemory(normalMap.width, normalMap.height), fault, error);
    encoded = std::move(encoder);
    return true;
}

bool streamRows(HeightmapRows& rows, const ConvertSettings& settings, const PngWriteOptions& png,
                std::unique_ptr<PngBandEncoder>& encoded, StreamFault& fault, Error& error);

// Rows read between telling the rebuild how far the reading is.
constexpr std::int32_t kRebuildRowsPerNotice = 16;

// The rebuild needs the rows below each row: the heights are read whole (one
// sample a pixel), each band rebuilt as soon as the rows it reads are in, and
// the rebuilt rows streamed as a 16-bit grey picture.
bool streamRebuiltRows(HeightmapRows& rows, const ConvertSettings& settings, const PngWriteOptions& png,
                       std::unique_ptr<PngBandEncoder>& encoded, StreamFault& fault, Error& error) {
    const std::int32_t width = rows.width(), height = rows.height();
    if (needsAlpha(settings.height) && rows.channels() != 4)
        return fail(StreamFault::kHeightmap, Error::format(kNoAlphaMessage), fault, error);
    const HeightRowFiller fill = heightRowFiller(rows.channels(), 8, settings.height, settings.invert);
    if (fill == nullptr || width < 1 || height < 1)
        return fail(StreamFault::kHeightmap, Error::format("no picture to make a normal map of"), fault, error);
    RowsDequantizer rebuild;
    Error rebuildError;
    if (!rebuild.start(width, height, settings.normal.edges, settings.threads, rebuildError))
        return fail(StreamFault::kMemory, rebuildError, fault, error);
    Error readError;
    for (std::int32_t r = 0; r < height; ++r) {
        const std::uint8_t* record = rows.next(readError);
        if (record == nullptr) return fail(StreamFault::kHeightmap, readError, fault, error);
        fill(record, rebuild.row(r), width);
        if ((r + 1) % kRebuildRowsPerNotice == 0) rebuild.rowsRead(r + 1);
    }
    if (!rows.finish(readError)) return fail(StreamFault::kHeightmap, readError, fault, error);
    DequantizedHeights rebuilt;
    if (!rebuild.finish(rebuilt, rebuildError)) return fail(StreamFault::kMemory, rebuildError, fault, error);
    RebuiltRows rebuiltRows(std::move(rebuilt));
    ConvertSettings plain = settings;
    plain.height = HeightSource::kRed;
    plain.invert = false;
    plain.dequantize = false;
    return streamRows(rebuiltRows, plain, png, encoded, fault, error);
}

bool streamRows(HeightmapRows& rows, const ConvertSettings& settings, const PngWriteOptions& png,
                std::unique_ptr<PngBandEncoder>& encoded, StreamFault& fault, Error& error) {
    // 16-bit heights come through the rebuild unchanged.
    if (settings.dequantize && rows.bitsPerSample() == 8)
        return streamRebuiltRows(rows, settings, png, encoded, fault, error);
    const std::int32_t width = rows.width(), height = rows.height();
    const int bits = rows.bitsPerSample();
    if (needsAlpha(settings.height) && rows.channels() != 4)
        return fail(StreamFault::kHeightmap, Error::format(kNoAlphaMessage), fault, error);
    const HeightRowFiller fill = heightRowFiller(rows.channels(), bits, settings.height, settings.invert);
    const NormalRowEncoder normals(normalOptionsFor(settings, width), bits, width, GeneratorOptions::Method::kAuto,
                                   static_cast<std::uint64_t>(height));
    if (fill == nullptr || !normals.valid() || height < 1)
        return fail(StreamFault::kHeightmap, Error::format("no picture to make a normal map of"), fault, error);

    auto encoder = std::make_unique<PngBandEncoder>(width, height, normals.bitsPerPixel(), png);
    const std::size_t heightRowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bits / 8);
    BandPipeline pipeline(*encoder, normals, height, heightRowBytes, settings.normal.edges,
                          png.filter != PngFilter::kNone);
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    pipeline.startWorkers(threadsFor(pixels * kDeflateCostPerPixel, settings.threads) - 1);

    BandWorkspace workspace;
    Error readError;
    bool readFailed = false;
    for (std::int32_t r = 0; r < height && !readFailed; ++r) {
        const std::uint8_t* record = rows.next(readError);
        std::uint8_t* heights = record ? pipeline.rowForHeights(r) : nullptr;
        if (record && !heights) readError = Error::outOfMemory(width, height);
        readFailed = heights == nullptr;
        if (readFailed) break;
        fill(record, heights, width);
        pipeline.rowArrived(r, workspace);
        if (pipeline.failed(fault, error)) {
            pipeline.abandon();
            pipeline.drain(workspace);
            return false;
        }
    }
    if (!readFailed) readFailed = !rows.finish(readError);
    if (readFailed) {
        pipeline.abandon();
        pipeline.drain(workspace);
        return fail(StreamFault::kHeightmap, readError, fault, error);
    }
    pipeline.drain(workspace);
    if (pipeline.failed(fault, error)) return false;
    encoded = std::move(encoder);
    return true;
}

}  // namespace

bool streamNormalMapPng(ByteSource& source, const ConvertSettings& settings, const PngWriteOptions& png,
                        std::unique_ptr<PngBandEncoder>& encoded, StreamFault& fault, Error& error) {
    encoded.reset();
    fault = StreamFault::kNone;
    try {
        const DecodeOptions decode = streamDecodeOptions(settings);
        std::unique_ptr<HeightmapRows> rows;
        Error openError;
        if (!openHeightmapRows(source, decode, rows, openError))
            return fail(StreamFault::kHeightmap, openError, fault, error);
        if (const auto* record = dynamic_cast<const RecordRows*>(rows.get()); record && record->picture().floatSamples())
            return encodeFloatPicture(record->picture(), settings, png, encoded, fault, error);
        return streamRows(*rows, settings, png, encoded, fault, error);
    } catch (const std::bad_alloc&) {
        return fail(StreamFault::kMemory, {ErrorCode::kOutOfMemory, "not enough memory for the normal map"}, fault,
                    error);
    }
}

namespace {

// How many rows of the plane are in place, for the chain's workers.
class RowCounter final : public HeightArrival {
public:
    bool waitFor(std::int32_t rows) override {
        std::unique_lock<std::mutex> lock(mutex_);
        arrivedOrFailed_.wait(lock, [&] { return failed_ || rows_ >= rows; });
        return rows_ >= rows;
    }
    void arrived(std::int32_t rows) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            rows_ = rows;
        }
        arrivedOrFailed_.notify_all();
    }
    void fail() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
        }
        arrivedOrFailed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrivedOrFailed_;
    std::int32_t rows_ = 0;
    bool failed_ = false;
};

// Rows between two notices to the workers: a band's worth.
constexpr std::int32_t kRowsPerNotice = 16;

// A float picture (read whole) makes its chain by the float arithmetic.
bool floatMipChain(const Image& picture, const ConvertSettings& settings, const MipChainOptions& chain,
                   std::vector<TextureLevel>& levels, StreamFault& fault, Error& error, LevelOutput* output) {
    Error chainError;
    if (!checkFloatHeights(picture, settings.height, chainError))
        return fail(StreamFault::kHeightmap, chainError, fault, error);
    if (!buildFloatMipChain(picture, settings.height, settings.invert, normalOptionsFor(settings, picture.width), chain,
                            levels, chainError, output))
        return fail(StreamFault::kOutput, chainError, fault, error);
    return true;
}

}  // namespace

bool streamMipChain(ByteSource& source, const ConvertSettings& settings, const MipChainOptions& chain,
                    std::vector<TextureLevel>& levels, StreamFault& fault, Error& error, LevelOutput* output) {
    levels.clear();
    fault = StreamFault::kNone;
    try {
        const DecodeOptions decode = streamDecodeOptions(settings);
        std::unique_ptr<HeightmapRows> rows;
        Error readError;
        if (!openHeightmapRows(source, decode, rows, readError))
            return fail(StreamFault::kHeightmap, readError, fault, error);
        if (const auto* record = dynamic_cast<const RecordRows*>(rows.get()); record && record->picture().floatSamples())
            return floatMipChain(record->picture(), settings, chain, levels, fault, error, output);
        const std::int32_t width = rows->width(), height = rows->height();
        const int bits = rows->bitsPerSample();
        if (bits == 32)
            return fail(StreamFault::kHeightmap, Error::format("float heights that arrive row by row are not read"),
                        fault, error);
        if (needsAlpha(settings.height) && rows->channels() != 4)
            return fail(StreamFault::kHeightmap, Error::format(kNoAlphaMessage), fault, error);
        const HeightRowFiller fill = heightRowFiller(rows->channels(), bits, settings.height, settings.invert);
        if (fill == nullptr || width < 1 || height < 1)
            return fail(StreamFault::kHeightmap, Error::format("no picture to make a normal map of"), fault, error);
        const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bits / 8);
        // Rows are decoded into it one after another: backed by large pages,
        // the reading does not stop at every page.
        PixelBuffer plane = allocatePixelBuffer(rowBytes * static_cast<std::size_t>(height));
        if (!plane) throw std::bad_alloc();
        HeightView view;
        view.data = plane.get();
        view.width = width;
        view.height = height;
        view.rowStride = static_cast<std::ptrdiff_t>(rowBytes);
        view.sampleStride = bits / 8;
        view.bitsPerSample = bits;

        const NormalOptions normal = normalOptionsFor(settings, width);
        // Rebuilt heights need the whole plane first: 16-bit heights come
        // through the rebuild unchanged.
        const bool rebuild = settings.dequantize && bits == 8;
        // While the heightmap is read, the reading keeps a processor of its
        // own and the chain's workers take the others; on one processor the
        // chain is made after the reading.
        const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        const unsigned processors = threadsFor(pixels, chain.threads);
        MipChainOptions alongside = chain;
        alongside.threads = processors - 1;
        RowCounter counter;
        bool built = false;
        Error chainError;
        std::thread builder;
        try {
            if (!rebuild && processors > 1)
                builder = std::thread([&] {
                    // The decoding writes the plane at once; backing its pages
                    // here spares it the page faults.
                    platform::backBuffer(plane.get(), rowBytes * static_cast<std::size_t>(height));
                    built = buildMipChain(view, normal, alongside, levels, chainError, &counter, output);
                });
        } catch (const std::system_error&) {
            // No thread to spare: the chain is made once every row is read.
        }
        bool readFailed = false;
        for (std::int32_t r = 0; r < height && !readFailed; ++r) {
            const std::uint8_t* record = rows->next(readError);
            readFailed = record == nullptr;
            if (readFailed) break;
            fill(record, plane.get() + rowBytes * static_cast<std::size_t>(r), width);
            if ((r + 1) % kRowsPerNotice == 0) counter.arrived(r + 1);
        }
        if (!readFailed) readFailed = !rows->finish(readError);
        if (readFailed) {
            counter.fail();
        } else {
            counter.arrived(height);
        }
        if (builder.joinable()) {
            builder.join();
        } else if (!readFailed && rebuild) {
            DequantizedHeights rebuilt;
            if (!dequantizeHeights(view, settings.normal.edges, settings.threads, rebuilt, chainError))
                return fail(StreamFault::kMemory, chainError, fault, error);
            plane.reset();
            built = buildMipChain(rebuilt.view(), normal, chain, levels, chainError, nullptr, output);
        } else if (!readFailed) {
            built = buildMipChain(view, normal, chain, levels, chainError, &counter, output);
        }
        if (readFailed) {
            levels.clear();
            return fail(StreamFault::kHeightmap, readError, fault, error);
        }
        if (!built) return fail(StreamFault::kOutput, chainError, fault, error);
        return true;
    } catch (const std::bad_alloc&) {
        levels.clear();
        return fail(StreamFault::kMemory, {ErrorCode::kOutOfMemory, "not enough memory for the texture"}, fault,
                    error);
    }
}

}  // namespace bumpnorm
