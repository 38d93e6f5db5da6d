// Solves one system given on the command line and prints the solution.
//   solver_driver N M G[0][0] ... G[N-1][N-1] B[0][0] ... B[N-1][M-1]
// Prints "singular", or the N x M solution one entry a line (row-major,
// shortest round-trip form through %.17g).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "learner/linear/solver.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::size_t n = std::strtoull(argv[1], nullptr, 10), m = std::strtoull(argv[2], nullptr, 10);
    if (static_cast<std::size_t>(argc) != 3 + n * n + n * m) return 2;
    std::vector<double> g(n * n), b(n * m);
    for (std::size_t i = 0; i < n * n; ++i) g[i] = std::strtod(argv[3 + i], nullptr);
    for (std::size_t i = 0; i < n * m; ++i) b[i] = std::strtod(argv[3 + n * n + i], nullptr);
    auto x = orvex::solve_linear_system(g, b, n, m);
    if (!x) {
        std::puts("singular");
        return 0;
    }
    for (double v : *x) std::printf("%.17g\n", v);
    return 0;
}
