// Module initialisation: registers every class and function in a fixed order.
#include <nanobind/nanobind.h>

#include <stdexcept>

#include "frame.h"
#include "learner_class.h"
#include "registration.h"

namespace nb = nanobind;

namespace orvex::py {
namespace {

using Maker = PyObject* (*)(PyObject* module);

// One entry of the registration list: the Python name, plus an optional factory for items that are
// not declared learner classes.
struct Slot {
    const char* name;
    Maker make;  // null: the learner class declared under this name, if any
};

// The registration order is part of the module's interface (it is the order
// of __all__). A learner class fills its slot by being declared (see
// learner_class.h); a name that nothing declares yet is left out.
const Slot kSlots[] = {
    {"XGBoost", nullptr},
    {"CatBoost", nullptr},
    {"LightGBM", nullptr},
    {"RandomForest", nullptr},
    {"ExtraTrees", nullptr},
    {"DecisionTree", nullptr},
    {"LogisticRegression", nullptr},
    {"LinearRegression", nullptr},
    {"Ridge", nullptr},
    {"KNearestNeighbors", nullptr},
    {"GaussianNB", nullptr},
    {"GeoXGBoost", nullptr},
    {"KrigingHybrid", nullptr},
    {"AdaBoost", nullptr},
    {"EBM", nullptr},
    {"Lasso", nullptr},
    {"ElasticNet", nullptr},
    {"GradientBoosting", nullptr},
    {"HoeffdingTree", nullptr},
    {"AdaptiveRandomForest", nullptr},
    {"MondrianForest", nullptr},
    {"DeepForest", nullptr},
    {"ExtremeLearningMachine", nullptr},
    {"LinearSVM", nullptr},
    {"ObliqueTree", nullptr},
    {"ObliqueForest", nullptr},
    {"QuantileForest", nullptr},
    {"QuantileGB", nullptr},
    {"Bagging", nullptr},
    {"Stacking", nullptr},
    {"DynamicEnsemble", nullptr},
    {"CostSensitiveClassifier", nullptr},
    {"TargetTransformRegressor", nullptr},
    {"CalibratedClassifier", nullptr},
    {"ThresholdedClassifier", nullptr},
    {"AutoTuner", nullptr},
    {"registered_learner_ids", make_registered_learner_ids},
    {"learner_properties", make_learner_properties},
    {"TLearner", nullptr},
    {"SLearner", nullptr},
    {"XLearner", nullptr},
    {"RLearner", nullptr},
    {"DrLearner", nullptr},
    {"KMeans", nullptr},
    {"DBSCAN", nullptr},
    {"IsolationForest", nullptr},
    {"CsvLoader", make_CsvLoader},
    {"SplitConformal", make_SplitConformal},
    {"StandardScaler", nullptr},
    {"Smote", nullptr},
    {"SpatialSmote", nullptr},
    {"CrossValidation", make_CrossValidation},
    {"SpatialBlockCV", nullptr},
    {"SpatialBufferCV", nullptr},
    {"StratifiedCV", make_StratifiedCV},
    {"GroupCV", make_GroupCV},
    {"TimeSeriesCV", make_TimeSeriesCV},
    {"accuracy_score", make_accuracy_score},
    {"rmse_score", make_rmse_score},
    {"r2_score", make_r2_score},
    {"mae_score", make_mae_score},
    {"f1_score", make_f1_score},
    {"precision_score", make_precision_score},
    {"recall_score", make_recall_score},
    {"auc_roc_score", make_auc_roc_score},
    {"balanced_accuracy_score", make_balanced_accuracy_score},
    {"cohens_kappa_score", make_cohens_kappa_score},
    {"mcc_score", make_mcc_score},
    {"brier_score", make_brier_score},
    {"mape_score", make_mape_score},
    {"logloss_score", make_logloss_score},
    {"wilcoxon_signed_rank", make_wilcoxon_signed_rank},
    {"bootstrap_ci", make_bootstrap_ci},
    {"sign_test", make_sign_test},
    {"filter_variance", nullptr},
    {"filter_correlation", nullptr},
    {"filter_anova_f", nullptr},
    {"filter_information_gain", nullptr},
    {"filter_mutual_information", nullptr},
    {"filter_mrmr", nullptr},
    {"filter_jmi", nullptr},
    {"filter_jmim", nullptr},
    {"filter_cmim", nullptr},
    {"filter_relief", nullptr},
    {"BayesianOptimizer", nullptr},
    {"rfe", nullptr},
};
// Pins the list at 86 entries, so adding or removing a slot also requires changing this count.
static_assert(sizeof(kSlots) / sizeof(kSlots[0]) == 86);

// This is set only after a complete initialisation. A failed one leaves it false.
bool g_initialised = false;

// Adds one item: appended to __all__, then set as a module attribute.
void register_item(PyObject* module, PyObject* all, const char* name, PyObject* obj) {
    // Takes ownership of the new reference from the factory, so the object is released here once
    // the module attribute holds its own reference.
    Ref owned(obj);
    Ref pyname(py_str(name));
    // The name goes into __all__ before the attribute is set. A failed append therefore leaves the
    // attribute unset.
    if (PyList_Append(all, pyname.get()) != 0) throw PyErrSet{};
    if (PyObject_SetAttrString(module, name, obj) != 0) throw PyErrSet{};
}

}  // namespace

// Binds `def` with the module as self and "_orvex" as the module name. `def` must outlive the
// function, so callers pass static definitions.
PyObject* make_function(PyMethodDef* def, PyObject* module) {
    Ref modname = Ref::check(PyUnicode_FromString("_orvex"));
    (void)module;
    PyObject* fn = PyCFunction_NewEx(def, module, modname.get());
    if (!fn) throw PyErrSet{};
    return fn;
}

}  // namespace orvex::py

NB_MODULE(_orvex, m) {
    using namespace orvex::py;
    // A second initialisation is refused before anything on the module changes.
    if (g_initialised)
        throw std::runtime_error("_orvex may only be initialised once per interpreter process");
    try {
        if (PyObject_SetAttrString(m.ptr(), "__doc__", Py_None) != 0) throw PyErrSet{};
        Ref empty = Ref::check(PyUnicode_FromString(""));
        // __doc__ ends as the empty string.
        if (PyObject_SetAttrString(m.ptr(), "__doc__", empty.get()) != 0) throw PyErrSet{};
        Ref all = Ref::check(PyList_New(0));
        // __all__ is attached while still empty. The loop then fills the same list in place, so
        // the module sees every appended name.
        if (PyObject_SetAttrString(m.ptr(), "__all__", all.get()) != 0) throw PyErrSet{};
        for (const Slot& s : kSlots) {
            // A slot without a factory asks for the declared learner class. A null result means
            // nothing is declared under that name, and the slot is skipped.
            PyObject* item = s.make ? s.make(m.ptr()) : make_declared_class(s.name);
            if (item) register_item(m.ptr(), all.get(), s.name, item);
        }
        // A declared class must have a slot, or it would silently be missing.
        for (const std::string& name : declared_classes_not_made())
            orvex::precondition_failed("learner class " + name + " is declared but has no registration slot");
    } catch (...) {
        // Any C++ exception, PyErrSet included, becomes the pending Python error that
        // nb::python_error then carries to the importer.
        set_python_error_from_current();
        throw nb::python_error();
    }
    g_initialised = true;
}
