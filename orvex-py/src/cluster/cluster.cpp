// The clustering and anomaly-detection classes KMeans, DBSCAN and
// IsolationForest: each holds its parameters only and computes everything
// within one call, with the interpreter lock released around the core work.
#include <vector>

#include "cluster/dbscan.h"
#include "cluster/isolation_forest.h"
#include "cluster/kmeans.h"
#include "framework/tool_class.h"

namespace orvex::py {
namespace {

// Validator for k: zero raises ValueError, and every positive count passes.
void refuse_zero_k(const std::uint64_t& k) {
    if (k == 0) throw_value_error("k must be at least 1");
}

// Copies x into a matrix and clusters it without the lock. It returns a 2-tuple of a Python int
// list of labels and a float64 array of centroids.
PyObject* kmeans_fit_predict(const KMeans& km, Array2 x) {
    Matrix m = x.to_matrix();
    ClusterResult r = without_gil([&] { return km.fit(m); });
    // The centroids are dereferenced through r, so a reference to the result's matrix is taken
    // here.
    Matrix& c = *r.centroids;
    // Rows and columns are read before `release` moves the buffer out of c.
    const std::size_t rows = c.rows(), cols = c.cols();
    Ref labels(py_int_list(r.labels));
    Ref centroids = Ref::check(new_f64_array2(std::move(c).release(), rows, cols));
    // PyTuple_Pack takes its own references, so the Refs release theirs when the function returns.
    return Ref::check(PyTuple_Pack(2, labels.get(), centroids.get())).release();
}

// The KMeans object is not read, so the score depends only on x and the labels passed in.
PyObject* silhouette_score(const KMeans&, Array2 x, std::vector<std::int32_t> labels) {
    Matrix m = x.to_matrix();
    // Refuses a length mismatch before any scoring; for example, 3 labels for a 4-row x raise
    // ValueError.
    if (labels.size() != m.rows())
        throw_value_error(format("labels has {} entries but x has {} rows -- pass the labels fit_predict returned for "
                                 "this same x",
                                 labels.size(), m.rows()));
    // Wraps the caller's labels in a ClusterResult with no fit, so silhouette_score can run on
    // them.
    const ClusterResult r = ClusterResult::from_labels(std::move(labels));
    // The score is computed without the lock and boxed into a float only after the lock is back.
    return PyFloat_FromDouble(without_gil([&] { return r.silhouette_score(m); }));
}

// Returns one Python int per row of x, taken from the core's fit_predict.
PyObject* dbscan_fit_predict(const DBSCAN& db, Array2 x) {
    Matrix m = x.to_matrix();
    return py_int_list(without_gil([&] { return db.fit_predict(m); }));
}

PyObject* iforest_fit_predict(const IsolationForest& forest, Array2 x) {
    Matrix m = x.to_matrix();
    // Scores and labels come from a single fit on x, so each call refits the forest.
    IsolationForest::Result r = without_gil([&] { return forest.fit_predict(m); });
    Ref scores(py_float_list(r.scores));
    Ref labels(py_int_list(r.labels));
    // The tuple order is (scores, labels), the reverse of KMeans's (labels, centroids).
    return Ref::check(PyTuple_Pack(2, scores.get(), labels.get())).release();
}

// k is required and must be at least 1; max_iter, n_init and seed default to 300, 10 and 42.
const DeclaredTool kKMeans{
    ToolClass<KMeans>("KMeans")
        .param("k", &KMeans::k, required, refuse_zero_k)
        .param("max_iter", &KMeans::max_iter, 300)
        .param("n_init", &KMeans::n_init, 10)
        .param("seed", &KMeans::seed, 42)
        .method("fit_predict",
                "Cluster the rows of x; returns (labels, centroids): one label per row in\n"
                "0..k-1, and the centroids as an array with one row per cluster.",
                kmeans_fit_predict, {"x"})
        .method("silhouette_score",
                "Score a clustering of x by the mean silhouette coefficient, in [-1, 1]\n"
                "(higher is better). Expects the labels an earlier fit_predict returned\n"
                "for this same x; rows labelled -1 are left out.",
                silhouette_score, {"x"}, {"labels"})};

// eps is required and has no validator; min_pts defaults to 5.
const DeclaredTool kDBSCAN{
    ToolClass<DBSCAN>("DBSCAN")
        .param("eps", &DBSCAN::eps, required)
        .param("min_pts", &DBSCAN::min_pts, 5)
        .method("fit_predict", "Cluster the rows of x; returns one label per row, -1 meaning noise.",
                dbscan_fit_predict, {"x"})};

// max_samples defaults to None; n_estimators, contamination and seed default to 100, 0.1 and 42.
const DeclaredTool kIsolationForest{
    ToolClass<IsolationForest>("IsolationForest")
        .param("n_estimators", &IsolationForest::n_estimators, 100)
        .param("max_samples", &IsolationForest::max_samples, std::nullopt)
        .param("contamination", &IsolationForest::contamination, 0.1)
        .param("seed", &IsolationForest::seed, 42)
        .method("fit_predict",
                "Fit on the rows of x and return (scores, labels): anomaly scores in [0, 1],\n"
                "higher meaning more anomalous, and labels 1 (anomaly) or 0 (normal),\n"
                "thresholded by contamination.",
                iforest_fit_predict, {"x"})};

}  // namespace
}  // namespace orvex::py
