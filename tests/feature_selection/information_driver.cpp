// Runs one information measure on lists given on the command line, each list
// one argument of comma-separated numbers ("nan" and "inf" allowed), binned
// with equal_width_bins first:
//   information_driver bins V      -> the bin indices, space-separated
//   information_driver mi A B      -> I(A; B)
//   information_driver joint A B   -> H(A, B)
//   information_driver cmi X Y Z   -> I(X; Y | Z)
// Numbers are printed in the shortest round-trip form (%.17g).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "preprocess/mutual_information.h"

namespace {

orvex::Bins binned(const char* arg) {
    std::vector<double> values;
    std::string s(arg);
    std::size_t start = 0;
    while (start <= s.size() && !s.empty()) {
        const std::size_t end = s.find(',', start);
        const std::string item = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        values.push_back(std::strtod(item.c_str(), nullptr));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return orvex::equal_width_bins(values);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    if (cmd == "bins" && argc == 3) {
        const orvex::Bins b = binned(argv[2]);
        for (std::size_t i = 0; i < b.size(); ++i) std::printf(i ? " %u" : "%u", unsigned{b[i]});
        std::printf("\n");
    } else if (cmd == "mi" && argc == 4) {
        std::printf("%.17g\n", orvex::mi_from_bins(binned(argv[2]), binned(argv[3])));
    } else if (cmd == "joint" && argc == 4) {
        std::printf("%.17g\n", orvex::joint_entropy(binned(argv[2]), binned(argv[3])));
    } else if (cmd == "cmi" && argc == 5) {
        std::printf("%.17g\n", orvex::conditional_mi(binned(argv[2]), binned(argv[3]), binned(argv[4])));
    } else {
        return 2;
    }
    return 0;
}
