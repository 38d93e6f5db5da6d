// The CSV tokenizer: reads a file in large blocks and walks it record by
// record and field by field without allocating per field.
//
// Format: one-byte delimiter; a field that starts with a double quote is
// quoted, and inside it a doubled quote stands for one quote while
// delimiters and line breaks are ordinary characters (text after the closing
// quote is kept as is); records end at LF, CR or CR LF; empty lines are
// skipped; fields are not trimmed. Every field must be valid UTF-8. Failures
// throw OrvexError::Csv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvex {

// The input of the cursor: a regular file is read in large blocks, anything
// else (a pipe, a device) in full. Failures to open or read throw Csv with the
// system's description. A leading UTF-8 byte-order mark is dropped.
class CsvSource {
public:
    explicit CsvSource(const std::string& path);
    CsvSource(const CsvSource&) = delete;
    CsvSource& operator=(const CsvSource&) = delete;
    ~CsvSource();

    const char* begin() const { return buf_.get(); }
    const char* end() const { return buf_.get() + len_; }
    // True when the buffer holds the input up to its end.
    bool complete() const { return eof_; }
    // Keeps the bytes from `keep` (inside the buffer) to its end as the start
    // of the buffer and reads more input behind them.
    void refill(const char* keep);
    // Back to the first byte after the byte-order mark.
    void rewind();
    // Records from `from` on, for reservations: the non-empty lines of the
    // buffered input scaled to the whole input, and never more than the
    // input's size allows when a record takes at least `min_record_bytes`.
    std::size_t estimate_records(const char* from, std::size_t min_record_bytes) const;

private:
    void fill();
    void grow();
    void drop_bom();

    std::string path_;
    int fd_ = -1;
    bool streaming_ = false;
    bool eof_ = false;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, len_ = 0;
    std::uint64_t consumed_ = 0;   // input bytes before buf_[0]
    std::uint64_t file_size_ = 0;  // as seen at open (streaming only)
};

// Thrown by the cursor when a record runs past the buffered input.
struct NeedMoreInput {};

class CsvCursor {
public:
    // `complete`: the input ends at `end`; otherwise running into `end` in
    // the middle of a record throws NeedMoreInput.
    CsvCursor(const char* begin, const char* end, bool complete, char delimiter);
    // Continues on a new buffer from the start of a record, on the given line.
    void reset(const char* begin, const char* end, bool complete, std::uint64_t line);
    std::uint64_t line() const { return line_; }

    // Skips empty lines; false when the input is exhausted. Starts a record.
    bool next_record();
    const char* pos() const { return pos_; }
    // 1-based line on which the current record starts.
    std::uint64_t record_line() const { return record_line_; }
    // Fields read so far in the current record.
    std::size_t fields_read() const { return field_; }
    // True once the current record's last field has been read.
    bool record_done() const { return done_; }

    // The next field's text. A quoted field holding doubled quotes or text
    // after its closing quote is assembled in `scratch`, so the view lives
    // until `scratch` changes; otherwise it points into the input.
    std::string_view read(std::string& scratch);
    // Passes over the next field (still checking it).
    void skip();
    // Reads the next field when it is a plain decimal number (no quotes, no
    // blanks, nothing after it) and stores its value; otherwise leaves the
    // cursor where it was and returns false.
    bool read_plain_number(double& value);

    // Throws the Csv error for a record with the wrong field count.
    [[noreturn]] void fail_field_count(std::size_t expected);

private:
    struct Span {
        const char* begin;
        const char* end;       // content end (the closing quote for quoted fields)
        const char* tail_end;  // end of text after the closing quote
        bool quoted, doubled;
    };
    Span scan_field();
    const char* scan_plain(const char* p, unsigned char& high) const;
    void count_lines(const char* b, const char* e);
    void end_field();
    void check_utf8(const char* b, const char* e) const;

    // Where the input runs out: throws NeedMoreInput unless it is complete.
    void at_end() const {
        if (!complete_) throw NeedMoreInput{};
    }

    const char* pos_;
    const char* end_;
    bool complete_;
    char delim_;
    bool fast_numbers_ = false;
    bool done_ = true;
    std::size_t field_ = 0;
    std::uint64_t line_ = 1, record_line_ = 1;
    bool stop_[256] = {};
};

}  // namespace orvex
