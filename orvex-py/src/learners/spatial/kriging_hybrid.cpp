// Python class of the kriging hybrid: a base regressor named by identifier
// plus kriged residuals at the samples' locations. Fit and predict take the
// locations; the model wraps another trained model and cannot be saved.
#include "learner/kriging/kriging_hybrid.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

struct KrigingParams {
    std::string base;
    std::string variogram_model = "spherical";
    std::uint64_t n_lags = 15;
    std::uint64_t n_neighbors = 20;
};
using P = KrigingParams;

VariogramModel resolve_variogram_model(const std::string& name) {
    std::optional<VariogramModel> m = variogram_model_named(name);
    if (!m)
        throw_value_error(format("unknown variogram_model '{}'; expected one of: spherical, exponential, gaussian, "
                                 "matern32, matern52",
                                 name));
    return *m;
}
void check_variogram_name(const std::string& name) { resolve_variogram_model(name); }

// A fresh factory per fit; 0 bins or neighbours train as 1.
std::unique_ptr<KrigingHybrid> kriging_core(const P& p, std::vector<Location> coords) {
    return std::make_unique<KrigingHybrid>(
        LearnerFactory(p.base, "KrigingHybrid"), std::move(coords),
        KrigingHybrid::Config{std::max<std::uint64_t>(p.n_lags, 1), std::max<std::uint64_t>(p.n_neighbors, 1),
                              resolve_variogram_model(p.variogram_model)});
}

using Class = LearnerClass<KrigingHybrid, P>;

const TrainedKrigingHybrid& fitted_hybrid(PyObject* self) {
    const auto* m = dynamic_cast<const TrainedKrigingHybrid*>(&fitted_model(self));
    if (!m) precondition_failed("a KrigingHybrid object holds a model of another kind");
    return *m;
}

PyObject* kh_fit(const ClassSpec&, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    parse_args("fit", {"x", "y", "coords"}, 3, args, kwargs, a);
    Array2 x(a[0], "x");
    std::vector<double> y = to_f64_list(a[1], "y");
    std::vector<Location> coords = parse_coords_for_rows(a[2], x.rows());
    LearnerState& st = state_of(self);
    ExclusiveBorrow borrow(st);
    Matrix m = x.to_matrix();
    const P& p = Class::settings(self);
    std::unique_ptr<KrigingHybrid> learner = kriging_core(p, std::move(coords));
    check_finite_target(y);
    const RegressionTask task = RegressionTask::make("kriging_hybrid", std::move(m), std::move(y));
    std::unique_ptr<TrainedModel> model = without_gil([&] { return learner->train_regress(task); });
    std::swap(st.model, model);  // the previous model is dropped after
    st.is_classif = false;
    Py_RETURN_NONE;
}

PyObject* kh_predict(const ClassSpec&, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    parse_args("predict", {"x", "coords"}, 1, args, kwargs, a);
    Array2 x(a[0], "x");
    SharedBorrow borrow(state_of(self));
    const TrainedKrigingHybrid& model = fitted_hybrid(self);
    if (!a[1] || a[1] == Py_None) return predict_values(model, x);
    Matrix m = x.to_matrix();
    std::vector<Location> coords = parse_coords_for_rows(a[1], m.rows());
    return new_f64_array1(without_gil([&] { return model.predict_spatial(m, coords); }));
}

PyObject* variogram_fit(PyObject* self) {
    const VariogramFit& v = fitted_hybrid(self).variogram();
    Ref d = Ref::check(PyDict_New());
    for (const auto& [key, value] : {std::pair{"nugget", v.nugget}, {"sill", v.sill}, {"range", v.range}}) {
        Ref f = Ref::check(PyFloat_FromDouble(value));
        if (PyDict_SetItemString(d.get(), key, f.get()) != 0) throw PyErrSet{};
    }
    Ref name(py_str(lower_name(v.model)));
    if (PyDict_SetItemString(d.get(), "model", name.get()) != 0) throw PyErrSet{};
    return d.release();
}

const DeclaredClass kKrigingHybrid{
    composite_class<KrigingHybrid, P>("KrigingHybrid", /*explained=*/false)
        .param("base", &P::base, required, check_base_id)
        .param("variogram_model", &P::variogram_model, "spherical", check_variogram_name)
        .param("n_lags", &P::n_lags, 15)
        .param("n_neighbors", &P::n_neighbors, 20)
        .signature("(base, variogram_model=..., n_lags=15, n_neighbors=20)")
        .without_predict_proba()
        .method("fit",
                "fit($self, x, y, coords)\n--\n\n"
                "Train the base learner on `x` (2-D float64 array) and the regression\n"
                "target `y`, then fit the variogram of its residuals over `coords`\n"
                "(one (x, y) location per sample).",
                kh_fit)
        .method("predict",
                "predict($self, x, coords=None)\n--\n\n"
                "The base prediction for each row of `x`; with `coords` (one location\n"
                "per row), plus the residual kriged from the nearest training locations.",
                kh_predict)
        .refusing_files()
        .getter("variogram_fit_",
                "The fitted variogram of the residuals: a dict with \"nugget\", \"sill\",\n"
                "\"range\" and \"model\".",
                variogram_fit)};

}  // namespace
}  // namespace orvex::py
