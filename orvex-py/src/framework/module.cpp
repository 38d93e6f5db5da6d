// Module initialisation: registers every class and function in a fixed order.
#include <nanobind/nanobind.h>

#include <stdexcept>

#include "framework/frame.h"
#include "framework/registration.h"

namespace nb = nanobind;

namespace orvex::py {
namespace {

// The registration order is part of the module's interface (it is the order
// of __all__). An item fills its slot by registering under its name
// (registration.h: declared learner classes, tool classes and module
// functions do so through their declarations); a name that nothing claims
// yet is left out.
const char* const kSlots[] = {
    "XGBoost",
    "CatBoost",
    "LightGBM",
    "RandomForest",
    "ExtraTrees",
    "DecisionTree",
    "LogisticRegression",
    "LinearRegression",
    "Ridge",
    "KNearestNeighbors",
    "GaussianNB",
    "GeoXGBoost",
    "KrigingHybrid",
    "AdaBoost",
    "EBM",
    "Lasso",
    "ElasticNet",
    "GradientBoosting",
    "HoeffdingTree",
    "AdaptiveRandomForest",
    "MondrianForest",
    "DeepForest",
    "ExtremeLearningMachine",
    "LinearSVM",
    "ObliqueTree",
    "ObliqueForest",
    "QuantileForest",
    "QuantileGB",
    "Bagging",
    "Stacking",
    "DynamicEnsemble",
    "CostSensitiveClassifier",
    "TargetTransformRegressor",
    "CalibratedClassifier",
    "ThresholdedClassifier",
    "AutoTuner",
    "registered_learner_ids",
    "learner_properties",
    "TLearner",
    "SLearner",
    "XLearner",
    "RLearner",
    "DrLearner",
    "KMeans",
    "DBSCAN",
    "IsolationForest",
    "CsvLoader",
    "SplitConformal",
    "StandardScaler",
    "Smote",
    "SpatialSmote",
    "CrossValidation",
    "SpatialBlockCV",
    "SpatialBufferCV",
    "StratifiedCV",
    "GroupCV",
    "TimeSeriesCV",
    "accuracy_score",
    "rmse_score",
    "r2_score",
    "mae_score",
    "f1_score",
    "precision_score",
    "recall_score",
    "auc_roc_score",
    "balanced_accuracy_score",
    "cohens_kappa_score",
    "mcc_score",
    "brier_score",
    "mape_score",
    "logloss_score",
    "wilcoxon_signed_rank",
    "bootstrap_ci",
    "sign_test",
    "filter_variance",
    "filter_correlation",
    "filter_anova_f",
    "filter_information_gain",
    "filter_mutual_information",
    "filter_mrmr",
    "filter_jmi",
    "filter_jmim",
    "filter_cmim",
    "filter_relief",
    "BayesianOptimizer",
    "rfe",
};
static_assert(sizeof(kSlots) / sizeof(kSlots[0]) == 86);

bool g_initialised = false;

// Adds one item: appended to __all__, then set as a module attribute.
void register_item(PyObject* module, PyObject* all, const char* name, PyObject* obj) {
    Ref owned(obj);
    Ref pyname(py_str(name));
    if (PyList_Append(all, pyname.get()) != 0) throw PyErrSet{};
    if (PyObject_SetAttrString(module, name, obj) != 0) throw PyErrSet{};
}

}  // namespace
}  // namespace orvex::py

NB_MODULE(_orvex, m) {
    using namespace orvex::py;
    if (g_initialised)
        throw std::runtime_error("_orvex may only be initialised once per interpreter process");
    try {
        if (PyObject_SetAttrString(m.ptr(), "__doc__", Py_None) != 0) throw PyErrSet{};
        Ref empty = Ref::check(PyUnicode_FromString(""));
        if (PyObject_SetAttrString(m.ptr(), "__doc__", empty.get()) != 0) throw PyErrSet{};
        Ref all = Ref::check(PyList_New(0));
        if (PyObject_SetAttrString(m.ptr(), "__all__", all.get()) != 0) throw PyErrSet{};
        for (const char* name : kSlots)
            if (PyObject* item = make_module_item(name, m.ptr())) register_item(m.ptr(), all.get(), name, item);
        // A declared item must have a slot, or it would silently be missing.
        for (const std::string& name : module_items_not_made())
            orvex::precondition_failed("module item " + name + " is declared but has no registration slot");
    } catch (...) {
        set_python_error_from_current();
        throw nb::python_error();
    }
    g_initialised = true;
}
