// Line-oriented front end to pqcrypto for the oracle tests: each input line is a command and
// hex arguments ("-" for empty bytes), each answer one line of hex fields or "error: <why>".
//
//   kem-keypair SEED64          -> PK SK
//   kem-encaps PK COINS32       -> CT SS
//   kem-decaps CT SK            -> SS
//   dsa-keypair SEED32          -> PK SK
//   dsa-sign SK MESSAGE         -> SIG
//   dsa-verify PK MESSAGE SIG   -> true | false
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hex.hpp"
#include "pqcrypto/dilithium5.hpp"
#include "pqcrypto/kyber1024.hpp"

namespace {

using pqcrypto::test::to_hex;
namespace kem = pqcrypto::kyber1024;
namespace dsa = pqcrypto::dilithium5;

std::vector<uint8_t> bytes_of(const std::string& field) {
    if (field == "-") return {};
    return pqcrypto::test::from_hex(field);
}

template <std::size_t N>
std::span<const uint8_t, N> exactly(const std::vector<uint8_t>& v, const char* what) {
    if (v.size() != N) throw std::invalid_argument(std::string(what) + " must be " + std::to_string(N) + " bytes");
    return std::span<const uint8_t, N>(v.data(), N);
}

std::string run(const std::vector<std::string>& f) {
    auto need = [&](std::size_t args) {
        if (f.size() != args + 1) throw std::invalid_argument(f[0] + " takes " + std::to_string(args) + " arguments");
    };
    const std::string& cmd = f[0];
    if (cmd == "kem-keypair") {
        need(1);
        auto kp = kem::keypair_from_seed(exactly<kem::keypair_seed_bytes>(bytes_of(f[1]), "seed"));
        return to_hex(kp.public_key) + " " + to_hex(kp.secret_key);
    }
    if (cmd == "kem-encaps") {
        need(2);
        auto pk = bytes_of(f[1]);
        auto coins = bytes_of(f[2]);
        auto e = kem::encapsulate_with_coins(exactly<kem::public_key_bytes>(pk, "public key"),
                                             exactly<kem::encapsulation_coins_bytes>(coins, "coins"));
        return to_hex(e.ciphertext) + " " + to_hex(e.shared_secret);
    }
    if (cmd == "kem-decaps") {
        need(2);
        auto ct = bytes_of(f[1]);
        auto sk = bytes_of(f[2]);
        return to_hex(kem::decapsulate(exactly<kem::ciphertext_bytes>(ct, "ciphertext"),
                                       exactly<kem::secret_key_bytes>(sk, "secret key")));
    }
    if (cmd == "dsa-keypair") {
        need(1);
        auto kp = dsa::keypair_from_seed(exactly<dsa::seed_bytes>(bytes_of(f[1]), "seed"));
        return to_hex(kp.public_key) + " " + to_hex(kp.secret_key);
    }
    if (cmd == "dsa-sign") {
        need(2);
        auto sk = bytes_of(f[1]);
        return to_hex(dsa::sign(bytes_of(f[2]), exactly<dsa::secret_key_bytes>(sk, "secret key")));
    }
    if (cmd == "dsa-verify") {
        need(3);
        auto pk = bytes_of(f[1]);
        return dsa::verify(bytes_of(f[2]), bytes_of(f[3]), exactly<dsa::public_key_bytes>(pk, "public key")) ? "true"
                                                                                                             : "false";
    }
    throw std::invalid_argument("unknown command " + cmd);
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        if (fields.empty()) continue;
        try {
            std::cout << run(fields) << '\n';
        } catch (const std::exception& e) {
            std::cout << "error: " << e.what() << '\n';
        }
        std::cout.flush();
    }
}
