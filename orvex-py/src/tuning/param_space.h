// The `param_space` dictionary of the tuner classes: read into a core
// parameter space, checked against what the chosen learner can tune, turned
// into a grid for the grid search, and configurations written back as
// Python dictionaries. Everything here holds the interpreter lock.
//
// Accepted forms of one entry (name -> description):
//   (low, high)                        two numbers: Uniform(low, high)
//   [a, b, ...] or any other sequence  Choice of the elements (bool, int,
//   that is not a string               float or str each)
//   {"type": "uniform", "low", "high"}               Uniform
//   {"type": "loguniform"/"log_uniform", "low", "high"} LogUniform
//   {"type": "choice", "values": [...]}              Choice
// Bounds are not checked here: the searches check the space when they start.
#pragma once

#include <Python.h>

#include <string>

#include "tuning/params.h"

namespace orvex::py {

// ValueError "param_space must be a dict" for anything but a dictionary;
// the first bad entry raises (nothing partial is returned).
tuning::ParamSpace build_param_space(PyObject* param_space);

// One choice value: a bool (Python or NumPy) is Bool, an integer within the
// signed 64-bit range Int, anything with a float conversion Float, a str
// Str; anything else raises ValueError.
tuning::ParamValue py_to_param_value(PyObject* o);

// Refuses, with ValueError, a parameter the learner cannot tune (the first
// in byte order), an "objective" that is not a choice list of known
// objective names, a "huber_delta" without "huber" among the objectives,
// and a text among the choices of a numeric parameter. An empty space
// passes for every learner name.
void validate_param_space(const std::string& learner, const tuning::ParamSpace& space);

// The grid of a space made only of choice lists; a continuous range raises
// ValueError naming it.
tuning::ParamGrid space_to_grid(const tuning::ParamSpace& space);

// Stores `value` under `name` in `dict`. An integer-valued parameter holding
// a float is stored as the count the learner factories train with.
void set_param(PyObject* dict, const std::string& name, const tuning::ParamValue& value);

// A new dictionary of a configuration (set_param for each entry).
PyObject* param_map_to_dict(const tuning::ParamMap& params);

}  // namespace orvex::py
