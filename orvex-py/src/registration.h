// What each part of the module other than the learner classes (which are
// declared, learner_class.h) contributes to the registration list. Each
// function returns a new reference to a type object or a built-in function
// bound to `module`; the list in module.cpp fixes the order.
#pragma once

#include <Python.h>

namespace orvex::py {

// registry_functions.cpp
PyObject* make_registered_learner_ids(PyObject* module);
PyObject* make_learner_properties(PyObject* module);

// csv_loader.cpp
PyObject* make_CsvLoader(PyObject* module);
// split_conformal.cpp
PyObject* make_SplitConformal(PyObject* module);
// measures.cpp
PyObject* make_accuracy_score(PyObject* module);
PyObject* make_rmse_score(PyObject* module);
PyObject* make_r2_score(PyObject* module);
PyObject* make_mae_score(PyObject* module);
PyObject* make_f1_score(PyObject* module);
PyObject* make_precision_score(PyObject* module);
PyObject* make_recall_score(PyObject* module);
PyObject* make_auc_roc_score(PyObject* module);
PyObject* make_balanced_accuracy_score(PyObject* module);
PyObject* make_cohens_kappa_score(PyObject* module);
PyObject* make_mcc_score(PyObject* module);
PyObject* make_brier_score(PyObject* module);
PyObject* make_mape_score(PyObject* module);
PyObject* make_logloss_score(PyObject* module);
// resample.cpp
PyObject* make_CrossValidation(PyObject* module);
PyObject* make_StratifiedCV(PyObject* module);
PyObject* make_GroupCV(PyObject* module);
PyObject* make_TimeSeriesCV(PyObject* module);
// py_stats.cpp
PyObject* make_wilcoxon_signed_rank(PyObject* module);
PyObject* make_bootstrap_ci(PyObject* module);
PyObject* make_sign_test(PyObject* module);

// Builds a module-level built-in function from a static method definition.
PyObject* make_function(PyMethodDef* def, PyObject* module);

}  // namespace orvex::py
