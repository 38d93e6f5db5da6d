// Python class of geographically weighted boosting: fit and select_bandwidth
// take the samples' locations beside x and y, predict takes them optionally
// (without them the global model answers), and the trained model, which holds
// a booster per location, can be neither saved nor loaded.
#include "learner/geo_xgboost.h"

#include "learners/spatial/located.h"

namespace orvex::py {
namespace {

// The settings are the core learner itself, without locations until a fit
// or a sweep gives them.
using Class = LearnerClass<GeoXGBoost, GeoXGBoost>;

// Returns a copy with the locations moved in, so the object's stored settings never receive
// locations. Each fit or sweep attaches only its own coordinates, and the next call starts again
// from the plain settings.
GeoXGBoost core_learner(const GeoXGBoost& settings, std::vector<Location> coords) {
    GeoXGBoost g = settings;
    g.coords = std::move(coords);
    return g;
}

// located_fit first parses coords against the rows of x and builds the "gxgb" task. Only then does
// it call this maker, so the settings are read at that point. The maker returns the training call
// that located_fit runs with the lock released.
PyObject* geo_fit(LearnerState& st, Array2 x, std::vector<double> y, PyObject* coords) {
    return located_fit(st, x, y, coords, "gxgb", [&st](std::vector<Location> where) {
        // The core learner is captured by value, so it stays alive while training runs without the
        // GIL. `st` is only used by the outer maker, before training starts.
        return [learner = core_learner(Class::settings(st), std::move(where))](const RegressionTask& task) {
            return learner.train_geo(task);
        };
    });
}

// Builds {"coords": array, "importances": list} from the fitted record. Entry i of the list
// belongs to location i of record.coords.
PyObject* geo_local_importances(const LearnerState& st) {
    const TrainedGeoXGBoost& record = st.fitted_as<TrainedGeoXGBoost>();
    Ref coords = Ref::check(new_coords_array(record.coords));
    // The list is created with its final length. Every slot is then filled in the loop below, one
    // per element of local_importances.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(record.local_importances.size())));
    for (std::size_t i = 0; i < record.local_importances.size(); ++i) {
        const std::optional<FeatureImportances>& imp = record.local_importances[i];
        Ref entry;
        // An empty optional means the location has no local model and becomes None. Py_NewRef
        // gives the list its own reference to None.
        if (!imp) {
            entry = Ref(Py_NewRef(Py_None));
        } else {
            entry = Ref::check(PyDict_New());
            for (const auto& [name, value] : *imp) {
                Ref v = Ref::check(PyFloat_FromDouble(value));
                // PyDict_SetItemString does not take over `v`. A failed insertion throws
                // PyErrSet{} instead of returning null.
                if (PyDict_SetItemString(entry.get(), name.c_str(), v.get()) != 0) throw PyErrSet{};
            }
        }
        // PyList_SetItem takes over the reference it is given, which is why the entry is released
        // rather than kept.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry.release());
    }
    Ref d = Ref::check(PyDict_New());
    // Neither insertion takes over coords or list; their Refs keep their own references. Only the
    // dict's reference is handed to the caller.
    if (PyDict_SetItemString(d.get(), "coords", coords.get()) != 0 ||
        PyDict_SetItemString(d.get(), "importances", list.get()) != 0)
        throw PyErrSet{};
    return d.release();
}

// The order matters. Coords are read against the rows of x, and the candidates are computed from
// m.rows() before m is moved into the task. Targets are checked before any work, and the sweep
// runs on a copy of the settings. The stored bandwidth changes only after every result is in the
// dict.
PyObject* geo_select_bandwidth(LearnerState& st, Array2 x, std::vector<double> y, PyObject* coords,
                               std::optional<std::vector<std::uint64_t>> given) {
    std::vector<Location> where = parse_coords_for_rows(coords, x.rows());
    Matrix m = x.to_matrix();
    // `given` is the caller's candidates, or nullopt when none were passed. The sample count must
    // be read here, because m is moved out when the task is built.
    const std::vector<std::uint64_t> candidates = GeoXGBoost::sweep_candidates(given, m.rows());
    check_finite_target(y);
    const RegressionTask task = RegressionTask::make("gxgb", std::move(m), std::move(y));
    GeoXGBoost sweep = Class::settings(st);
    sweep.alpha.reset();  // the sweep scores local models only
    // Fixed on the sweep copy whatever the object holds, for example a bandwidth of 5 set through
    // set_params for toy data. The candidates are handed to select_bandwidth separately.
    sweep.bandwidth = 30;
    const GeoXGBoost learner = core_learner(sweep, std::move(where));
    const BandwidthSelection sel = without_gil([&] { return learner.select_bandwidth(task, candidates); });
    std::vector<std::uint64_t> bandwidths;
    std::vector<double> cv;
    // Each element of sel.scores is a (bandwidth, score) pair. Splitting them in order keeps
    // bandwidths[i] paired with cv[i] in the returned dict.
    for (const auto& [b, score] : sel.scores) {
        bandwidths.push_back(b);
        cv.push_back(score);
    }
    Ref best = Ref::check(PyLong_FromUnsignedLongLong(sel.best));
    Ref bws = Ref::check(py_int_list(bandwidths));
    Ref scores = Ref::check(py_float_list(cv));
    Ref d = Ref::check(PyDict_New());
    if (PyDict_SetItemString(d.get(), "best", best.get()) != 0 ||
        PyDict_SetItemString(d.get(), "bandwidths", bws.get()) != 0 ||
        PyDict_SetItemString(d.get(), "cv", scores.get()) != 0)
        throw PyErrSet{};
    // Reached only when the sweep and the dict both succeeded, so an earlier throw leaves
    // `bandwidth` as it was. st.model, the fitted model, is not touched.
    Class::settings(st).bandwidth = sel.best;
    return d.release();
}

// The error texts of the bandwidth minimum name the core's builder; from
// Python the same setting is the `bandwidth=` argument or set_params.
const char* const kFitDoc =
    "Fit on `x` (2-D float64 array), regression targets `y` and `coords`, an\n"
    "(N, 2) array-like with one (x, y) per sample: a global booster on every\n"
    "row, and around every location a local booster on its `bandwidth`\n"
    "nearest neighbours, weighted by an adaptive bisquare kernel.\n\n"
    "A bandwidth of 30 or more needs at least 31 samples. A smaller one (for toy\n"
    "data) is always accepted: pass `bandwidth=` to the constructor or call\n"
    "`set_params(bandwidth=...)` (what the error texts call `with_bandwidth()`).";

const char* const kPredictDoc =
    "Predict `x`. Without `coords`, the global model alone; with them (one\n"
    "(x, y) per row), each row blends the global prediction with the local model\n"
    "of its nearest training location by that location's blend weight.";

const char* const kLocalDoc =
    "Per training location, its local model's feature importances: a dict with\n"
    "\"coords\" (an (N, 2) array of the training locations) and \"importances\"\n"
    "(one entry per location: a dict feature -> importance, or None where the\n"
    "location has no local model).";

const char* const kSelectDoc =
    "Choose the bandwidth by leave-one-out error of the local models (Kalvessin):\n"
    "for every candidate, each location is predicted by a local model fitted on\n"
    "its neighbours without itself, and the candidate with the smallest root mean\n"
    "squared error wins (ties: the earliest). Candidates default to 30, 50, 100,\n"
    "150, 200, 300, 400; 0 and values of at least the sample count are dropped.\n\n"
    "Returns {\"best\": int, \"bandwidths\": [...], \"cv\": [...]} and stores \"best\" as\n"
    "this object's `bandwidth` for the next fit; a fitted model is not changed.\n"
    "Candidates below 30 are refused: a smaller bandwidth is set directly with\n"
    "the `bandwidth=` argument or `set_params(bandwidth=...)` (what the error\n"
    "texts call `with_bandwidth()`). When no candidate scores a finite error the\n"
    "call raises ValueError and `bandwidth` keeps its value.";

using P = GeoXGBoost;

// alpha defaults to nullopt. A predict call without coords passes Py_None, which makes
// located_predict answer from the record's own predict. candidates defaults to nullopt, which
// sweep_candidates receives as `given`. refusing_files() goes with the fact that the model can be
// neither saved nor loaded.
const DeclaredClass kGeoXGBoost{Class("GeoXGBoost")
                                    .param("bandwidth", &P::bandwidth, 30)
                                    .param("n_estimators", &P::n_estimators, 100)
                                    .param("max_depth", &P::max_depth, 6)
                                    .param("learning_rate", &P::learning_rate, 0.3)
                                    .param("lambda_", &P::lambda, 1.0)
                                    .param("alpha", &P::alpha, std::nullopt)
                                    .param("seed", &P::seed, 42)
                                    .without_properties()
                                    .without_predict_proba()
                                    .method("fit", kFitDoc, geo_fit, {"x"}, {"y"}, {"coords"})
                                    .method("predict", kPredictDoc, located_predict<TrainedGeoXGBoost>, {"x"},
                                            {"coords", Py_None})
                                    .method("local_feature_importances", kLocalDoc, geo_local_importances)
                                    .method("select_bandwidth", kSelectDoc, geo_select_bandwidth, {"x"}, {"y"},
                                            {"coords"}, {"candidates", std::nullopt})
                                    .refusing_files()
                                    .explained(/*regression_only=*/true)};

}  // namespace
}  // namespace orvex::py
