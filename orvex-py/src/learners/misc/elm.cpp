// Python class of the extreme learning machine. The activation is kept as
// the name the caller gave (one of three lower-case names, refused
// otherwise) and turned into the core's Activation when the learner is built.
#include <string>

#include "learner/elm.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

// The whole name, compared byte for byte.
struct ActivationNames {
    static Activation resolve(const std::string& name) {
        if (name == "sigmoid") return Activation::Sigmoid;
        if (name == "tanh") return Activation::Tanh;
        if (name == "relu") return Activation::Relu;
        throw_value_error(format("unknown activation '{}'; expected one of: sigmoid, tanh, relu", name));
    }
};

// The core configuration with the activation as the caller names it.
struct ElmSettings : ExtremeLearningMachine::Config {
    NamedChoice<ActivationNames> activation_name = "sigmoid";
};

std::unique_ptr<Learner> make_elm(const ElmSettings& s) {
    ExtremeLearningMachine::Config c = s;
    c.activation = s.activation_name.value();
    return std::make_unique<ExtremeLearningMachine>(c);
}

const DeclaredClass kExtremeLearningMachine{
    LearnerClass<ExtremeLearningMachine, ElmSettings>("ExtremeLearningMachine")
        .param("n_hidden", &ElmSettings::n_hidden, 100)
        .param("activation", &ElmSettings::activation_name, "sigmoid")
        .param("regularization", &ElmSettings::regularization, 1e-3)
        .param("seed", &ElmSettings::seed, 42)
        .make_learner(make_elm)
        .signature("(n_hidden=100, activation=..., regularization=1e-3, seed=42)")
        .params_docs("", "")
        .without_feature_importances()
        .explained()};

}  // namespace
}  // namespace orvex::py
