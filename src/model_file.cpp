#include "model_file.h"
#include "saved_model.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {

namespace {

using Records = decltype(SerializableModel::record);

constexpr bool is_model_type(std::string_view name) {
    for (std::string_view n : kModelTypes)
        if (n == name) return true;
    return false;
}

template <std::size_t... I>
constexpr bool all_persistable(std::index_sequence<I...>) {
    return ((PersistableRecord<std::variant_alternative_t<I, Records>> &&
             is_model_type(std::variant_alternative_t<I, Records>::model_type)) && ...);
}
static_assert(all_persistable(std::make_index_sequence<std::variant_size_v<Records>>{}),
              "every record of SerializableModel must be persistable under a known model_type");

// A record read through its fields, then refused when prediction could not
// use it (indices beyond their lists, lengths that disagree): the record's
// own `check_loaded` throws its texts, an `inconsistency` becomes
// "<model_type>: <reason>".
template <class R>
R read_body(const json::RecordBody& body) {
    R r;
    R::fields().read(body, r);
    if constexpr (requires { r.check_loaded(); }) {
        r.check_loaded();
    } else if constexpr (requires { r.inconsistency(); }) {
        if (std::optional<std::string> why = r.inconsistency())
            json::invalid_model(std::string(R::model_type) + ": " + *why);
    }
    return r;
}

// Reads the record whose model_type is `name`, if this build has it.
template <std::size_t I = 0>
std::optional<SerializableModel> read_record(std::string_view name, const json::RecordBody& body) {
    if constexpr (I == std::variant_size_v<Records>) {
        return std::nullopt;
    } else {
        using R = std::variant_alternative_t<I, Records>;
        if (R::model_type == name) return SerializableModel{Records(std::in_place_index<I>, read_body<R>(body))};
        return read_record<I + 1>(name, body);
    }
}

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        raise(OrvexError::io_message("file name contained an unexpected NUL byte"));
}

template <class R>
std::string document_of(const R& r) {
    // A file that load would refuse is not written at all.
    json::Writer w(json::kMaxFileBytes);
    w.begin_object();
    w.key("format_version").integer(std::uint64_t{kFormatVersion});
    w.key("orvex_version").string(kOrvexVersion);
    w.key("model").begin_object();
    w.key("model_type").string(R::model_type);
    R::fields().write_fields(w, r);
    w.end_object();
    w.end_object();
    return w.take();
}

std::string document(const SerializableModel& m) {
    return std::visit([](const auto& r) { return document_of(r); }, m.record);
}

// Calls f(record) with the model as the persistable record it is, if it is
// one; returns whether it was.
template <class F>
bool as_record(const TrainedModel& m, F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ([&] {
            using R = std::variant_alternative_t<I, Records>;
            const auto* r = dynamic_cast<const R*>(&m);
            if (r) f(*r);
            return r != nullptr;
        }() || ...);
    }(std::make_index_sequence<std::variant_size_v<Records>>{});
}

// ---------------------------------------------------------------------------
// Files

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise(OrvexError::io(errno));
        }
        if (n == 0) raise(OrvexError::io_message("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The file a save to `path` writes: through symbolic links (also one whose
// target does not exist yet, which the save then creates) to what they name,
// so the links themselves stay.
std::string link_target(const std::string& path) {
    std::string target = path;
    std::vector<char> buf(256);
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
        if (hops == 40) raise(OrvexError::io(ELOOP));  // the kernel's own limit
        ssize_t n;
        while ((n = ::readlink(target.c_str(), buf.data(), buf.size())) >= static_cast<ssize_t>(buf.size()))
            buf.resize(buf.size() * 2);
        if (n < 0) raise(OrvexError::io(errno));
        const std::string_view next(buf.data(), static_cast<std::size_t>(n));
        // A relative link is relative to the directory that holds the link.
        const auto slash = target.rfind('/');
        if (next.starts_with('/') || slash == std::string::npos)
            target.assign(next);
        else
            target = target.substr(0, slash + 1).append(next);
    }
}

// Writes `data` to a new file beside the file that `path` names and renames
// it over that file, so readers see either the old file or the complete new
// one, and a failed save leaves the old file as it was.
void replace_file(const std::string& path, std::string_view data) {
    const std::string target = link_target(path);
    struct stat st;
    std::optional<mode_t> keep_mode;
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) raise(OrvexError::io(EISDIR));
        if (!S_ISREG(st.st_mode)) {
            // A device or pipe cannot be replaced: write into it.
            Fd f{::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
            if (f.fd < 0) raise(OrvexError::io(errno));
            write_all(f.fd, data);
            return;
        }
        keep_mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        raise(OrvexError::io(errno));
    }
    if (!target.empty() && target.back() == '/') raise(OrvexError::io(EISDIR));

    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    static std::atomic<std::uint64_t> counter{0};
    std::string tmp;
    Fd f;
    for (int attempt = 0; f.fd < 0; ++attempt) {
        const auto stamp = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        tmp = format("{}/.orvex-save-{}-{}-{}.tmp", dir, static_cast<std::uint64_t>(::getpid()), counter++,
                     stamp % 1000000007u);
        // 0666 less the process's umask, as for any newly created file.
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f.fd < 0 && (errno != EEXIST || attempt > 100)) raise(OrvexError::io(errno));
    }
    auto fail = [&](int err) {
        ::close(f.fd);
        f.fd = -1;
        ::unlink(tmp.c_str());
        raise(err ? OrvexError::io(err) : OrvexError::io_message("failed to write whole buffer"));
    };
    try {
        write_all(f.fd, data);
    } catch (const OrvexException& e) {
        fail(e.error().os_errno());
    }
    // An existing file keeps its permissions.
    if (keep_mode && ::fchmod(f.fd, *keep_mode) != 0) fail(errno);
    if (::fsync(f.fd) != 0) fail(errno);
    if (::close(f.fd) != 0) {
        f.fd = -1;
        int err = errno;
        ::unlink(tmp.c_str());
        raise(OrvexError::io(err));
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        raise(OrvexError::io(err));
    }
}

// The whole file, reading at most one byte more than a model file may hold
// whatever the file system reports (pipes and growing files included).
std::string read_limited(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) raise(OrvexError::io(errno));
    const std::size_t cap = json::kMaxFileBytes + 1;
    std::string buf;
    std::size_t used = 0;
    while (used < cap) {
        if (buf.size() == used) buf.resize(std::min(cap, std::max<std::size_t>(used * 2, 1 << 16)));
        ssize_t n = ::read(f.fd, buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise(OrvexError::io(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    buf.resize(used);
    return buf;
}

const std::string kTooLarge = "Model file too large (>100MB)";

SerializableModel read_union(json::Value v) {
    std::optional<json::Value> tag;
    json::RecordBody body{v, 0};
    if (v.is_object()) {
        for (json::Value m : v) {
            if (m.key() != "model_type") continue;
            if (tag) m.fail(json::duplicate_field("model_type"));
            tag = m;
            if (!m.is_string()) m.invalid_type("variant identifier");
            if (!is_model_type(m.as_string())) m.fail(json::unknown_variant(m.as_string(), kModelTypes));
        }
        if (!tag) v.fail_at_end(json::missing_field("model_type"));
    } else if (v.is_array()) {
        if (v.size() == 0) v.fail_at_end("invalid length 0, expected internally tagged enum SerializableModel");
        tag = *v.begin();
        if (!tag->is_string()) tag->invalid_type("variant identifier");
        if (!is_model_type(tag->as_string())) tag->fail(json::unknown_variant(tag->as_string(), kModelTypes));
        body.skip = 1;
    } else {
        v.invalid_type("internally tagged enum SerializableModel");
    }
    std::optional<SerializableModel> m = read_record(tag->as_string(), body);
    if (!m) tag->fail(format("model type `{}` is not supported by this build", tag->as_string()));
    return std::move(*m);
}

}  // namespace

// A model that is one of the persistable records saves as a copy of it; any
// other model (a composite) has no record.
std::unique_ptr<SerializableModel> TrainedModel::to_serializable() const {
    std::unique_ptr<SerializableModel> out;
    as_record(*this, [&](const auto& r) { out = std::make_unique<SerializableModel>(SerializableModel{r}); });
    return out;
}

bool is_record(const TrainedModel& m) {
    return as_record(m, [](const auto&) {});
}

std::string variant_name(const SerializableModel& m) {
    return std::visit([](const auto& r) { return std::string(std::decay_t<decltype(r)>::model_type); }, m.record);
}

void save_json(const SerializableModel& m, const std::string& path) {
    check_path(path);
    const std::string text = document(m);
    replace_file(path, text);
}

void save_json(const TrainedModel& m, const std::string& path) {
    check_path(path);
    std::string text;
    if (!as_record(m, [&](const auto& r) { text = document_of(r); }))
        precondition_failed("save_json: the model is not a persistable record");
    replace_file(path, text);
}

SerializableModel load_json(const std::string& path) {
    check_path(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) raise(OrvexError::io(errno));
    if (st.st_size > static_cast<off_t>(json::kMaxFileBytes)) raise(OrvexError::json(kTooLarge));
    const std::string text = read_limited(path);
    if (text.size() > json::kMaxFileBytes) raise(OrvexError::json(kTooLarge));
    if (!json::valid_utf8(text)) raise(OrvexError::io_message("stream did not contain valid UTF-8"));

    const json::Doc doc = json::Doc::parse(text);
    const json::Value root = doc.root();
    const std::optional<json::Value> version = root.find("format_version");
    if (!version)
        raise(OrvexError::json(
            "this file has no `format_version` field, so it predates the versioned model-file envelope introduced "
            "in orvex-ml 2.0 -- its raw pre-2.0 format is not supported by this version; re-train and re-save the "
            "model with the current orvex-ml release"));
    if (version->type() != json::Value::Type::Uint || version->as_uint() != kFormatVersion) {
        const std::string found =
            version->type() == json::Value::Type::Uint ? std::to_string(version->as_uint()) : "non-integer";
        const std::optional<json::Value> writer = root.find("orvex_version");
        const std::string written_by = writer && writer->is_string() ? std::string(writer->as_string()) : "unknown";
        raise(OrvexError::json(format("model file has serialization format version {}, this build of orvex-ml "
                                      "({}) expects version {} (file was written by orvex-ml {})",
                                      found, kOrvexVersion, kFormatVersion, written_by)));
    }

    std::optional<SerializableModel> model;
    bool seen = false;
    for (json::Value m : root) {
        if (m.key() != "model") continue;
        if (seen) m.fail(json::duplicate_field("model"));
        seen = true;
        model = read_union(m);
    }
    if (!model) root.fail_at_end(json::missing_field("model"));
    return std::move(*model);
}

std::unique_ptr<TrainedModel> into_trained_model(SerializableModel&& m) {
    return std::visit(
        [](auto&& r) -> std::unique_ptr<TrainedModel> {
            return std::make_unique<std::decay_t<decltype(r)>>(std::move(r));
        },
        std::move(m.record));
}

LoadedModel load_model_file(const std::string& path) {
    SerializableModel rec = load_json(path);
    std::string kind = variant_name(rec);
    return {std::move(kind), into_trained_model(std::move(rec))};
}

bool save_model_file(const TrainedModel& model, const std::string& path) {
    // A model that is itself a record is written as it stands (no copy of a
    // possibly large forest); any other model is asked for its record.
    if (is_record(model)) {
        save_json(model, path);
        return true;
    }
    const std::unique_ptr<SerializableModel> rec = model.to_serializable();
    if (!rec) return false;
    save_json(*rec, path);
    return true;
}

}  // namespace orvex
