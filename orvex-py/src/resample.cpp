// The resampling classes: immutable configurations whose `splits(n_samples)`
// returns the folds as a list of (train, test) tuples of row-index lists.
#include <optional>
#include <vector>

#include "framework/frame.h"
#include "framework/tool_class.h"
#include "resample/resample.h"
#include "resample/spatial/spatial.h"
#include "resample/stratified/stratified.h"
#include "resample/time_series.h"

namespace orvex::py {
namespace {

PyObject* folds_to_list(const std::vector<Fold>& folds) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(folds.size())));
    for (std::size_t k = 0; k < folds.size(); ++k) {
        Ref train(py_int_list(folds[k].train));
        Ref test(py_int_list(folds[k].test));
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k),
                           Ref::check(PyTuple_Pack(2, train.get(), test.get())).release()) != 0)
            throw PyErrSet{};
    }
    return list.release();
}

// Block CV only deals grid cells to folds: it keeps the interpreter lock.
PyObject* block_splits(const SpatialBlockCV& cv, std::uint64_t n_samples) { return folds_to_list(cv.splits(n_samples)); }

// The other schemes release it while they split (buffer CV tests up to one
// distance per pair of samples).
template <class Scheme>
PyObject* splits_without_lock(const Scheme& cv, std::uint64_t n_samples) {
    return folds_to_list(without_gil([&] { return cv.splits(n_samples); }));
}

// ------------------------------------------------ the shuffled and keyed schemes

const DeclaredTool kCrossValidation{ToolClass<CrossValidation>("CrossValidation", CrossValidation(5, 42))
                                        .param("n_folds", &CrossValidation::n_folds, 5)
                                        .param("seed", &CrossValidation::seed, 42)
                                        .method("splits", "", splits_without_lock<CrossValidation>, {"n_samples"})};

// StratifiedCV and GroupCV: folds, one key per row (class label or group),
// seed.
struct KeyedScheme {
    std::uint64_t n_folds = 0;
    std::vector<std::uint64_t> keys;
    std::uint64_t seed = 42;
};

PyObject* stratified_splits_of(const KeyedScheme& c, std::uint64_t n) {
    return folds_to_list(without_gil([&] { return stratified_splits(c.n_folds, c.keys, c.seed, n); }));
}
PyObject* group_splits_of(const KeyedScheme& c, std::uint64_t n) {
    return folds_to_list(without_gil([&] { return group_splits(c.n_folds, c.keys, c.seed, n); }));
}

const DeclaredTool kStratifiedCV{ToolClass<KeyedScheme>("StratifiedCV")
                                     .param("n_folds", &KeyedScheme::n_folds, required)
                                     .param("labels", &KeyedScheme::keys, required)
                                     .param("seed", &KeyedScheme::seed, 42)
                                     .method("splits", "", stratified_splits_of, {"n_samples"})};

const DeclaredTool kGroupCV{ToolClass<KeyedScheme>("GroupCV")
                                .param("n_folds", &KeyedScheme::n_folds, required)
                                .param("groups", &KeyedScheme::keys, required)
                                .param("seed", &KeyedScheme::seed, 42)
                                .method("splits", "", group_splits_of, {"n_samples"})};

// TimeSeriesCV: a left-out training size or step is the horizon.
struct TimeSeriesScheme {
    std::uint64_t horizon = 0;
    std::optional<std::uint64_t> min_train_size, step, max_window;
    std::uint64_t gap = 0;
};

PyObject* time_series_splits(const TimeSeriesScheme& c, std::uint64_t n) {
    const TimeSeriesSplit split{c.horizon, c.min_train_size.value_or(c.horizon), c.step.value_or(c.horizon),
                                c.max_window, c.gap};
    return folds_to_list(without_gil([&] { return split.splits(n); }));
}

const DeclaredTool kTimeSeriesCV{ToolClass<TimeSeriesScheme>("TimeSeriesCV")
                                     .param("horizon", &TimeSeriesScheme::horizon, required)
                                     .param("min_train_size", &TimeSeriesScheme::min_train_size, std::nullopt)
                                     .param("step", &TimeSeriesScheme::step, std::nullopt)
                                     .param("max_window", &TimeSeriesScheme::max_window, std::nullopt)
                                     .param("gap", &TimeSeriesScheme::gap, 0)
                                     .method("splits", "", time_series_splits, {"n_samples"})};

// ------------------------------------------------ the spatial splitters
//
// The locations come second but are parsed last: a number of the wrong type
// is refused before the locations are read.

const DeclaredTool kSpatialBlockCV{ToolClass<SpatialBlockCV>("SpatialBlockCV")
                                       .param("n_folds", &SpatialBlockCV::n_folds, required)
                                       .param("coords", &SpatialBlockCV::coords, required)
                                       .param("block_size", &SpatialBlockCV::block_size, std::nullopt)
                                       .conversion_order({"n_folds", "block_size", "coords"})
                                       .method("splits", "", block_splits, {"n_samples"})};

const DeclaredTool kSpatialBufferCV{ToolClass<SpatialBufferCV>("SpatialBufferCV")
                                        .param("n_folds", &SpatialBufferCV::n_folds, required)
                                        .param("coords", &SpatialBufferCV::coords, required)
                                        .param("buffer_distance", &SpatialBufferCV::buffer_distance, required)
                                        .param("seed", &SpatialBufferCV::seed, 42)
                                        .conversion_order({"n_folds", "buffer_distance", "seed", "coords"})
                                        .method("splits", "", splits_without_lock<SpatialBufferCV>, {"n_samples"})};

}  // namespace

}  // namespace orvex::py
