// UDP datagrams in batches, for QUIC: a run of equal-size datagrams to one address leaves in one
// system call (segmentation offload, else sendmmsg), and one call takes many received datagrams
// (recvmmsg, with receive offload, whose coalesced datagrams are split apart again here).
// The kernel may refuse segmentation offload on a path (a device without checksum offload says
// EIO): that batch goes out datagram by datagram, and offload stays off for the socket unless the
// datagrams themselves were too large for the path.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace libp2p::quic {

class UdpBatchIo {
 public:
  static constexpr size_t kMaxSegments = 64;   // the kernel's limit per offloaded send
  static constexpr size_t kMaxBatchBytes = 65000;  // one offloaded send is one IP datagram before segmentation
  static constexpr size_t kRecvMessages = 16;  // datagrams (or coalesced runs) per receive call
  static constexpr size_t kRecvSlot = 65536;   // room for a coalesced run, or any one datagram

  // `fd` is a bound, non-blocking UDP socket that outlives this object. `offload`: use
  // segmentation and receive offload where the kernel has them.
  UdpBatchIo(int fd, bool offload);

  // Sends the datagrams laid out back to back in `data`: each `seg` bytes long except the last,
  // which may be shorter; `total` bytes in all, at most kMaxSegments datagrams. Returns 0 once all
  // were handed to the kernel, else the errno that stopped it (EAGAIN: the socket buffer is full;
  // what did not go is lost, which QUIC recovers from).
  int send(const uint8_t* data, size_t total, size_t seg, const sockaddr* to, socklen_t tolen);
  bool segmentation_offload() const { return gso_; }
  bool receive_offload() const { return gro_; }

  // Takes what is queued on the socket (one call, at most kRecvMessages entries) and hands each
  // datagram, in arrival order, to on_datagram(data, len, from, fromlen). Returns the number of
  // entries the call returned (0 when nothing was queued): kRecvMessages means there may be more.
  template <class F>
  size_t drain(F&& on_datagram) {
    size_t n = receive_some();
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = rbuf_.get() + i * kRecvSlot;
      size_t len = msgs_[i].msg_len, seg = segment_size(i, len);
      auto* from = reinterpret_cast<const sockaddr*>(&from_[i]);
      for (size_t off = 0; off < len; off += seg) on_datagram(p + off, std::min(seg, len - off), from, msgs_[i].msg_hdr.msg_namelen);
    }
    return n;
  }

 private:
  size_t receive_some();
  size_t segment_size(size_t i, size_t len) const;
  int send_each(const uint8_t* data, size_t total, size_t seg, const sockaddr* to, socklen_t tolen);

  int fd_;
  bool gso_ = false;
  bool gro_ = false;
  std::unique_ptr<uint8_t[]> rbuf_;  // left uninitialised: pages become resident only as datagrams fill them
  std::array<mmsghdr, kRecvMessages> msgs_{};
  std::array<iovec, kRecvMessages> iov_{};
  std::array<sockaddr_storage, kRecvMessages> from_{};
  // Room for the receive offload's segment size in each entry's control data.
  static constexpr size_t kCtrl = 64;
  std::array<std::array<uint8_t, kCtrl>, kRecvMessages> ctrl_{};
};

}  // namespace libp2p::quic
