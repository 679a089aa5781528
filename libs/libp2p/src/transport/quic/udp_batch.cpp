#include "libp2p/transport/quic/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace libp2p::quic {

UdpBatchIo::UdpBatchIo(int fd, bool offload) : fd_(fd), rbuf_(new uint8_t[kRecvMessages * kRecvSlot]) {
  if (offload) {
    // The kernel knows the option when it can read it back; whether a path takes it shows on send.
    int v = 0;
    socklen_t vl = sizeof v;
    gso_ = getsockopt(fd_, IPPROTO_UDP, UDP_SEGMENT, &v, &vl) == 0;
    int on = 1;
    gro_ = setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  for (size_t i = 0; i < kRecvMessages; ++i) {
    iov_[i] = {rbuf_.get() + i * kRecvSlot, kRecvSlot};
    auto& h = msgs_[i].msg_hdr;
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
  }
}

int UdpBatchIo::send(const uint8_t* data, size_t total, size_t seg, const sockaddr* to, socklen_t tolen) {
  if (total == 0) return 0;
  if (total <= seg) {
    if (::sendto(fd_, data, total, 0, to, tolen) >= 0) return 0;
    return errno;
  }
  if (gso_) {
    iovec iov{const_cast<uint8_t*>(data), total};
    alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = tolen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t s = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    if (::sendmsg(fd_, &m, 0) >= 0) return 0;
    const int e = errno;
    if (e != EIO && e != EINVAL && e != ENOPROTOOPT && e != EOPNOTSUPP) return e;
    // Offload refused (a device without checksum offload says EIO), or a datagram too large for
    // the path (EINVAL too): one by one tells them apart. Offload is off from then on only when
    // the datagrams themselves were fine.
    int r = send_each(data, total, seg, to, tolen);
    if (r != EMSGSIZE) gso_ = false;
    return r;
  }
  return send_each(data, total, seg, to, tolen);
}

int UdpBatchIo::send_each(const uint8_t* data, size_t total, size_t seg, const sockaddr* to, socklen_t tolen) {
  std::array<mmsghdr, kMaxSegments> msgs{};
  std::array<iovec, kMaxSegments> iov{};
  size_t n = 0;
  for (size_t off = 0; off < total && n < kMaxSegments; off += seg, ++n) {
    iov[n] = {const_cast<uint8_t*>(data + off), std::min(seg, total - off)};
    auto& h = msgs[n].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(to);
    h.msg_namelen = tolen;
    h.msg_iov = &iov[n];
    h.msg_iovlen = 1;
  }
  size_t done = 0;
  int err = 0;
  while (done < n) {
    int r = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), 0);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    err = errno;
    // A full buffer refuses the rest as well; any other refusal is this datagram's alone.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) break;
    ++done;
  }
  return err;
}

size_t UdpBatchIo::receive_some() {
  for (size_t i = 0; i < kRecvMessages; ++i) {
    auto& h = msgs_[i].msg_hdr;
    h.msg_name = &from_[i];
    h.msg_namelen = sizeof from_[i];
    h.msg_control = ctrl_[i].data();
    h.msg_controllen = kCtrl;
    h.msg_flags = 0;
    msgs_[i].msg_len = 0;
  }
  int r;
  do r = ::recvmmsg(fd_, msgs_.data(), kRecvMessages, MSG_DONTWAIT, nullptr);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return 0;
  // A datagram larger than a slot is cut short: nothing of it can be used.
  for (int i = 0; i < r; ++i)
    if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) msgs_[i].msg_len = 0;
  return static_cast<size_t>(r);
}

size_t UdpBatchIo::segment_size(size_t i, size_t len) const {
  if (gro_) {
    auto& h = msgs_[i].msg_hdr;
    for (auto* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int s = 0;
        std::memcpy(&s, CMSG_DATA(c), sizeof s);
        if (s > 0) return static_cast<size_t>(s);
      }
    }
  }
  return len > 0 ? len : 1;
}

}  // namespace libp2p::quic
