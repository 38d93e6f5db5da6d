// Python class of the kriging hybrid: a base regressor named by identifier
// plus kriged residuals at the samples' locations. Fit and predict take the
// locations; the model wraps another trained model and cannot be saved.
#include "learner/kriging/kriging_hybrid.h"

#include "learners/ensemble/composite.h"
#include "learners/spatial/located.h"

namespace orvex::py {
namespace {

// Resolves a variogram_model name through variogram_model_named. An unknown name raises ValueError
// listing the five accepted names, so the dereference below runs only when a model was found.
struct VariogramNames {
    static VariogramModel resolve(const std::string& name) {
        std::optional<VariogramModel> m = variogram_model_named(name);
        if (!m)
            throw_value_error(format("unknown variogram_model '{}'; expected one of: spherical, exponential, "
                                     "gaussian, matern32, matern52",
                                     name));
        return *m;
    }
};

// The core configuration, the base learner's identifier and the variogram
// model as the caller names it.
struct KrigingSettings : KrigingHybrid::Config {
    // The base learner's identifier. It is declared required and validated by check_base_id, and a
    // new factory is built from it at every fit.
    std::string base;
    // Starts as "spherical" and is turned into the core VariogramModel only in kriging_core, at
    // fit time.
    NamedChoice<VariogramNames> variogram_name = "spherical";
};
using P = KrigingSettings;

// A fresh factory per fit; 0 bins or neighbours train as 1.
std::unique_ptr<KrigingHybrid> kriging_core(const P& p, std::vector<Location> coords) {
    // The copy slices the core configuration out of the settings. Raising the copied counts leaves
    // the stored ones alone: n_lags=0 trains with 1 bin while get_params would still show 0.
    KrigingHybrid::Config c = p;
    c.n_lags = std::max<std::uint64_t>(c.n_lags, 1);
    c.n_neighbors = std::max<std::uint64_t>(c.n_neighbors, 1);
    // Overwrites whatever variogram_model the copied configuration held with the model resolved
    // from the caller's name.
    c.variogram_model = p.variogram_name.value();
    // p.base is read at every call, so a base changed through set_params takes effect at the next
    // fit.
    return std::make_unique<KrigingHybrid>(LearnerFactory(p.base, "KrigingHybrid"), std::move(coords), c);
}

using Class = LearnerClass<KrigingHybrid, P>;

// Same pattern as the other located fits. The core learner is owned by the move-only training
// call, and its result is converted to the std::unique_ptr<TrainedModel> that located_fit stores.
PyObject* kh_fit(LearnerState& st, Array2 x, std::vector<double> y, PyObject* coords) {
    return located_fit(st, x, y, coords, "kriging_hybrid", [&st](std::vector<Location> where) {
        return [learner = kriging_core(Class::settings(st), std::move(where))](const RegressionTask& task) {
            return std::unique_ptr<TrainedModel>(learner->train_regress_geo(task));
        };
    });
}

// Getter for variogram_fit_. It returns a fresh dict of the fitted record's nugget, sill and range
// as floats, plus "model" as the lower-case name of the variogram model.
PyObject* variogram_fit(PyObject* self) {
    const VariogramFit& v = fitted_as<TrainedKrigingHybrid>(self).variogram();
    Ref d = Ref::check(PyDict_New());
    for (const auto& [key, value] : {std::pair{"nugget", v.nugget}, {"sill", v.sill}, {"range", v.range}}) {
        Ref f = Ref::check(PyFloat_FromDouble(value));
        if (PyDict_SetItemString(d.get(), key, f.get()) != 0) throw PyErrSet{};
    }
    Ref name(py_str(lower_name(v.model)));
    if (PyDict_SetItemString(d.get(), "model", name.get()) != 0) throw PyErrSet{};
    return d.release();
}

// Built on composite_class with explained=false, unlike the other classes here. base has no
// default. predict's coords default to None, which gives the base prediction alone.
const DeclaredClass kKrigingHybrid{
    composite_class<KrigingHybrid, P>("KrigingHybrid", /*explained=*/false)
        .param("base", &P::base, required, check_base_id)
        .param("variogram_model", &P::variogram_name, "spherical")
        .param("n_lags", &P::n_lags, 15)
        .param("n_neighbors", &P::n_neighbors, 20)
        .signature("(base, variogram_model=..., n_lags=15, n_neighbors=20)")
        .without_predict_proba()
        .method("fit",
                "Train the base learner on `x` (2-D float64 array) and the regression\n"
                "target `y`, then fit the variogram of its residuals over `coords`\n"
                "(one (x, y) location per sample).",
                kh_fit, {"x"}, {"y"}, {"coords"})
        .method("predict",
                "The base prediction for each row of `x`; with `coords` (one location\n"
                "per row), plus the residual kriged from the nearest training locations.",
                located_predict<TrainedKrigingHybrid>, {"x"}, {"coords", Py_None})
        .refusing_files()
        .getter("variogram_fit_",
                "The fitted variogram of the residuals: a dict with \"nugget\", \"sill\",\n"
                "\"range\" and \"model\".",
                variogram_fit)};

}  // namespace
}  // namespace orvex::py
