// DNS answers as the upstream sends them: A, AAAA and TXT parsing never reads out of bounds and
// stays within its record limits; dnsaddr entries kept under a suffix really end with it.
#include "libp2p/dns/answer.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  for (int family : {4, 6}) {
    auto ips = dns::parse_address_answer(in, family);
    if (ips && ips->size() > dns::kMaxAnswerRecords) std::abort();
  }
  auto txt = dns::parse_txt_answer(in);
  if (!txt) return 0;
  if (txt->size() > dns::kMaxAnswerRecords) std::abort();
  for (const auto& r : *txt)
    if (r.size() > dns::kMaxTxtRecordBytes) std::abort();
  std::vector<MultiaddrComponent> suffix{{proto::kTcp, {0x0f, 0xa1}}};
  for (const auto& a : dns::dnsaddr_entries(*txt, suffix))
    if (a.components().empty() || !(a.components().back() == suffix.back())) std::abort();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)dns::hosts_text_lookup(text, "a.lab.test", 4);
  (void)dns::hosts_text_lookup(text, "a.lab.test", 6);
  return 0;
}
