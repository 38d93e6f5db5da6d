"""Train, save and reload a model with orvex."""
import os
import tempfile

import numpy as np

import _orvex


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    y = ((x[:, 0] + 0.5 * x[:, 1] - x[:, 2] ** 2) > -0.5).astype(np.int64)
    train, test = slice(0, 1500), slice(1500, None)

    tree = _orvex.DecisionTree(max_depth=6)
    tree.fit(x[train], y[train])
    pred = tree.predict(x[test])
    print(f"DecisionTree accuracy: {(pred == y[test]).mean():.3f}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tree.json")
        tree.save(path)
        again = _orvex.DecisionTree.load(path, is_classif=True)
        same = np.array_equal(again.predict(x[test]), pred)
        print(f"saved {os.path.getsize(path)} bytes, reloaded model predicts the same: {same}")

    forest = _orvex.RandomForest(n_estimators=50, seed=7)
    forest.fit(x[train], y[train])
    proba = forest.predict_proba(x[test])
    print(f"RandomForest accuracy: {_orvex.accuracy_score(y[test], forest.predict(x[test])):.3f}, "
          f"log loss: {_orvex.logloss_score(y[test], proba):.3f}")
    top = sorted(forest.feature_importances_, key=lambda kv: -kv[1])[:3]
    print("most important features:", ", ".join(f"{name} {share:.2f}" for name, share in top))

    print("learners known to the registry:", ", ".join(_orvex.registered_learner_ids()))


if __name__ == "__main__":
    main()
