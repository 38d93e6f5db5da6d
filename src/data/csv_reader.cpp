/*
 * Reads a CSV input into one buffer and splits it into records and fields. CsvSource opens the
 * path, reads a regular file in 8 MiB blocks and any other input whole, and drops a leading
 * byte-order mark. CsvCursor walks a byte range of that buffer record by record and field by
 * field. When the range is not complete, the cursor throws NeedMoreInput wherever later bytes
 * could change what it read. refill then keeps the bytes from a given pointer and reads more
 * behind them, and reset puts the cursor on the new range at a given line; consumed_ and
 * file_size_ map buffer offsets back to file offsets.
 */
#include "data/csv_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "data/csv_text.h"
#include "error.h"

namespace orvex {

// ------------------------------------------------------------------ the file

namespace {

// Raises a Csv error (not an Io one) whose text is "cannot <what> '<path>': " followed by the Io
// error's text for err, which holds the system message and the number.
[[noreturn]] void fail_io(const std::string& what, const std::string& path, int err) {
    raise(OrvexError::csv(format("cannot {} '{}': {}", what, path, OrvexError::io(err).text())));
}

// 8 << 20 is 8,388,608 bytes, the starting and normal size of the buffer for regular files.
constexpr std::size_t kBlockBytes = std::size_t{8} << 20;

}  // namespace

CsvSource::CsvSource(const std::string& path) : path_(path) {
    // open takes a C string, which would end at the first NUL and name a different file, so such
    // paths are rejected before any system call.
    if (path.find('\0') != std::string::npos) raise(OrvexError::csv("cannot open the file: its path contains a NUL byte"));
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail_io("open", path, errno);
    struct stat st {};
    // The descriptor is closed here by hand because a constructor that throws never runs the
    // destructor.
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        ::close(fd_);
        fail_io("read", path, err);
    }
    // A regular file can be read again, so it is read block by block and
    // only the current block is held; other inputs are held whole.
    streaming_ = S_ISREG(st.st_mode);
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    // Non-regular inputs start at 1 MiB and double in grow whenever fill needs room.
    cap_ = streaming_ ? kBlockBytes : std::size_t{1} << 20;
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    // The first block is read before the check, so drop_bom sees the first three bytes of the
    // input.
    fill();
    drop_bom();
}

CsvSource::~CsvSource() {
    if (fd_ >= 0) ::close(fd_);
}

void CsvSource::drop_bom() {
    // Shifting the bytes keeps begin() at the first byte of content, and consumed_ still counts
    // the three bytes so that buffer offsets plus consumed_ remain file offsets.
    if (len_ >= 3 && std::memcmp(buf_.get(), "\xEF\xBB\xBF", 3) == 0) {
        std::memmove(buf_.get(), buf_.get() + 3, len_ - 3);
        len_ -= 3;
        consumed_ += 3;
    }
}

// Doubles the capacity and keeps the len_ bytes already read, e.g. 1 MiB becomes 2 MiB; used for
// whole inputs and for a streaming record that fills the block.
void CsvSource::grow() {
    const std::size_t cap = cap_ * 2;
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ = cap;
}

void CsvSource::fill() {
    while (!eof_) {
        // A full streaming buffer returns with eof_ still false, so complete() stays false and
        // more input comes only through refill.
        if (len_ == cap_) {
            if (streaming_) return;
            grow();
        }
        const ssize_t got = ::read(fd_, buf_.get() + len_, cap_ - len_);
        if (got < 0) {
            // A read interrupted by a signal is retried; any other error raises Csv with errno.
            if (errno == EINTR) continue;
            fail_io("read", path_, errno);
        }
        if (got == 0) eof_ = true;
        len_ += static_cast<std::size_t>(got);
    }
}

// keep is the first byte still needed; every byte before it has been used and is dropped by
// shifting the rest to the front.
void CsvSource::refill(const char* keep) {
    const std::size_t k = static_cast<std::size_t>(keep - buf_.get());
    // With keep at the start nothing can be dropped, so the buffer grows even when streaming, e.g.
    // a 9 MiB quoted field in an 8 MiB block grows the buffer to 16 MiB.
    if (k == 0) {
        grow();  // one record longer than the whole buffer
    } else {
        std::memmove(buf_.get(), keep, len_ - k);
        len_ -= k;
        consumed_ += k;
    }
    fill();
}

void CsvSource::rewind() {
    if (!streaming_) return;  // the whole input is still held
    // lseek returns the new offset, so any result but 0, including -1 on failure, raises.
    if (::lseek(fd_, 0, SEEK_SET) != 0) fail_io("read", path_, errno);
    len_ = 0;
    consumed_ = 0;
    eof_ = false;
    fill();
    drop_bom();
}

// Counts line starts in [from, end()) without branches: a byte counts when it is no CR or LF and
// the byte before it was one, or it is the first. While input remains, the count is scaled by
// rest/seen and padded by 25% plus 16, then capped by rest / min_record_bytes + 1. Example: 100000
// lines in 8 MiB seen from file offset 0 of an 80 MiB file scale to 1,000,000 and pad to
// 1,250,016; with min_record_bytes 2 the cap is 41,943,041.
std::size_t CsvSource::estimate_records(const char* from, std::size_t min_record_bytes) const {
    // Empty lines are skipped, so only the starts of non-empty lines count.
    std::size_t n = 0;
    bool line_start = true;
    for (const char* p = from; p < end(); ++p) {
        const bool brk = (*p == '\n') | (*p == '\r');
        n += static_cast<std::size_t>(line_start & !brk);
        line_start = brk;
    }
    const std::uint64_t seen = static_cast<std::uint64_t>(end() - from);
    std::uint64_t rest = seen;
    if (!eof_ && seen != 0) {
        const std::uint64_t before = consumed_ + static_cast<std::uint64_t>(from - begin());
        // When the file is no longer than the bytes before from, rest stays the buffered size.
        if (file_size_ > before) rest = file_size_ - before;
        const double scaled = static_cast<double>(n) * static_cast<double>(rest) / static_cast<double>(seen);
        // The 1e15 bound keeps the conversion to size_t in range when the scale is huge.
        n = static_cast<std::size_t>(std::min(scaled * 1.25 + 16.0, 1e15));
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, rest / std::max<std::size_t>(min_record_bytes, 1) + 1));
}

// ----------------------------------------------------------------- the cursor

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

CsvCursor::CsvCursor(const char* begin, const char* end, bool complete, char delimiter)
    : pos_(begin), end_(end), complete_(complete), delim_(delimiter) {
    // stop_ marks the bytes that end an unquoted field: CR, LF and the delimiter.
    stop_[static_cast<unsigned char>('\r')] = true;
    stop_[static_cast<unsigned char>('\n')] = true;
    stop_[static_cast<unsigned char>(delimiter)] = true;
    // A delimiter that can occur inside a number would be swallowed by the
    // number parser; such files take the general path.
    fast_numbers_ = std::strchr("0123456789.+-eE", delimiter) == nullptr || delimiter == '\0';
}

// done_ starts true, so no field is read before next_record resets field_ and record_line_.
void CsvCursor::reset(const char* begin, const char* end, bool complete, std::uint64_t line) {
    pos_ = begin;
    end_ = end;
    complete_ = complete;
    line_ = line;
    field_ = 0;
    done_ = true;
}

bool CsvCursor::next_record() {
    while (pos_ < end_ && (*pos_ == '\r' || *pos_ == '\n')) {
        if (*pos_ == '\r') {
            // A CR as the last buffered byte stops here on incomplete input, so a CR LF split
            // across two blocks is not counted as two lines.
            if (pos_ + 1 == end_) at_end();  // a line feed may follow
            if (pos_ + 1 < end_ && pos_[1] == '\n') ++pos_;
        }
        ++pos_;
        ++line_;
    }
    field_ = 0;
    record_line_ = line_;
    // On complete input running out only ends the records; otherwise NeedMoreInput is thrown
    // before deciding that none are left.
    if (pos_ >= end_) at_end();
    done_ = pos_ >= end_;
    return !done_;
}

const char* CsvCursor::scan_plain(const char* p, unsigned char& high) const {
    // high ORs every byte passed, so one test afterwards tells whether any byte is non-ASCII and
    // needs the UTF-8 check.
    while (p < end_ && !stop_[static_cast<unsigned char>(*p)]) {
        high |= static_cast<unsigned char>(*p);
        ++p;
    }
    return p;
}

void CsvCursor::count_lines(const char* b, const char* e) {
    // A CR followed by LF is counted at the LF, so CR LF, LF and a lone CR each add one line.
    for (const char* c = b; c < e; ++c)
        if (*c == '\n' || (*c == '\r' && (c + 1 == e || c[1] != '\n'))) ++line_;
}

void CsvCursor::check_utf8(const char* b, const char* e) const {
    if (!valid_utf8(b, static_cast<std::size_t>(e - b)))
        raise(OrvexError::csv(format("line {}: field {} is not valid UTF-8", record_line_, field_)));
}

CsvCursor::Span CsvCursor::scan_field() {
    Span s{};
    unsigned char high = 0;
    // With a double quote as the delimiter, no field is treated as quoted.
    if (pos_ < end_ && *pos_ == '"' && delim_ != '"') {
        s.quoted = true;
        s.begin = pos_ + 1;
        const char* q = s.begin;
        for (;;) {
            // memchr jumps from quote to quote; a doubled pair is stepped over and the search
            // resumes after it.
            const auto* close = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
            if (!close) {
                // On incomplete input the closing quote may be in the next block, so NeedMoreInput
                // is thrown first; only complete input reaches the error.
                at_end();
                raise(OrvexError::csv(
                    format("line {}: quoted field is not closed before the end of the file", record_line_)));
            }
            if (close + 1 == end_) at_end();  // the quote may be doubled
            if (close + 1 < end_ && close[1] == '"') {
                s.doubled = true;
                q = close + 2;
                continue;
            }
            s.end = close;
            break;
        }
        count_lines(s.begin, s.end);
        // Quoted content is always checked, since the quote search does not gather the high bits.
        check_utf8(s.begin, s.end);
        // Text after the closing quote runs to the next stop byte, e.g. "ab"cd, gives the tail cd.
        s.tail_end = scan_plain(s.end + 1, high);
        if (s.tail_end == end_) at_end();  // the field may go on
        if (high & 0x80) check_utf8(s.end + 1, s.tail_end);
    } else {
        s.begin = pos_;
        s.end = s.tail_end = scan_plain(pos_, high);
        if (s.tail_end == end_) at_end();  // the field may go on
        if (high & 0x80) check_utf8(s.begin, s.end);
    }
    pos_ = s.tail_end;
    return s;
}

// field_ counts the field just scanned; a line break or the end of input marks the record done,
// while a delimiter leaves it open.
void CsvCursor::end_field() {
    ++field_;
    if (pos_ >= end_) {
        at_end();
        done_ = true;
    } else if (*pos_ == '\r' || *pos_ == '\n') {
        if (*pos_ == '\r' && pos_ + 1 == end_) at_end();
        if (*pos_ == '\r' && pos_ + 1 < end_ && pos_[1] == '\n') ++pos_;
        ++pos_;
        ++line_;
        done_ = true;
    } else {
        ++pos_;  // the delimiter
    }
}

std::string_view CsvCursor::read(std::string& scratch) {
    const Span s = scan_field();
    end_field();
    // Unquoted fields, and quoted ones without doubled quotes or a tail, are returned as views
    // into the buffer without copying.
    if (!s.quoted || (!s.doubled && s.tail_end == s.end + 1))
        return {s.begin, static_cast<std::size_t>(s.end - s.begin)};
    scratch.clear();
    // Doubled quotes are halved and the tail appended, e.g. content a""b with tail x becomes a"bx.
    for (const char* c = s.begin; c < s.end; ++c) {
        scratch.push_back(*c);
        if (*c == '"') ++c;  // the second quote of a doubled pair
    }
    scratch.append(s.end + 1, s.tail_end);
    return scratch;
}

void CsvCursor::skip() {
    scan_field();
    end_field();
}

bool CsvCursor::read_plain_number(double& value) {
    // A leading '+' is not a numeric start, matching from_chars, which rejects it, so such fields
    // take the general path.
    if (!fast_numbers_ || pos_ >= end_) return false;
    const char* p = pos_;
    const bool numeric_start =
        is_digit(*p) || *p == '.' || (*p == '-' && p + 1 < end_ && (is_digit(p[1]) || p[1] == '.'));
    if (!numeric_start) return false;
    const auto r = std::from_chars(p, end_, value);
    // The number must fill the field up to a stop byte; with 12abc from_chars stops at 'a', so
    // false is returned and pos_ stays put.
    if (r.ec != std::errc{} || (r.ptr < end_ && !stop_[static_cast<unsigned char>(*r.ptr)])) return false;
    if (r.ptr == end_ && !complete_) return false;  // more digits may follow
    pos_ = r.ptr;
    end_field();
    return true;
}

void CsvCursor::fail_field_count(std::size_t expected) {
    while (!done_) skip();
    raise(OrvexError::csv(
        format("line {}: expected {} fields as in the header, found {}", record_line_, expected, field_)));
}

}  // namespace orvex
