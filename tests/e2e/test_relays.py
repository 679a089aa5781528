"""A node behind a NAT in the internet lab (tools/internet-lab.sh) listening through the lab's
js-libp2p relays: a relay that stops takes its circuit listener and the node's relay entry with it,
and once it runs again (same peer id, same address) the node listens through it again; with
several relays the node holds a reservation on each. A relay that went away is tried again on
each failed reachability test (here every 500 ms) and on its next identify answer, which the
DHT's periodic bootstrap (every 5 minutes; here every 2 s) brings."""
from conftest import wait_until
from relay_support import BEHAVIOUR, LOOP, await_reservation, listen_lines, listening_through_relay, \
    relay_lab  # noqa: F401 (a fixture)


def debug_lines(node, target, text):
    return [l for l in node.log_lines("DEBUG") if target in l and text in l]


def test_a_stopped_relay_is_dropped_and_listened_through_again_once_it_runs(relay_lab, launch_node):
    lab = relay_lab()
    b, [circuit] = listening_through_relay(lab, launch_node, "hostB", DROPNOTE_TEST_KAD_BOOTSTRAP_MS="2000")
    relay_id = lab.relay.peer_id

    def dropped():
        # The circuit address is withdrawn from the listen addresses, its listener closes and the
        # relay's entry goes with it.
        expired = [l for l in debug_lines(b, LOOP, "Listener ListenerId(") if l.endswith(f" expired for {circuit}")]
        closed = [l for l in debug_lines(b, LOOP, "Listener closed for [") if circuit in l]
        removed = debug_lines(b, LOOP, f'Removed relay connection with relay PeerId("{relay_id}")')
        return expired and closed and removed

    relay = lab.restart_relay(stopped=lambda: wait_until(dropped, 20, interval=0.2, what="the relay's entry removed"))
    # The restarted relay knows nothing of the old reservation: the node reserves anew (each
    # try while it was away listened on the circuit address too, until the relay failed it).
    assert await_reservation(lab, b, relay, listened_before=1) == circuit
    assert len(listen_lines(b, circuit)) >= 2
    assert b.alive()


def test_with_three_relays_the_node_reserves_on_each(relay_lab, launch_node):
    lab = relay_lab(relays=3)
    b, circuits = listening_through_relay(lab, launch_node, "hostB")
    assert len(set(circuits)) == 3
    # Each relay recorded once: a later identify of each adds nothing.
    for relay in lab.relays:
        assert relay.command(cmd="push")["event"] == "pushed"
    for relay in lab.relays:
        wait_until(lambda: debug_lines(b, BEHAVIOUR, f'Peer PeerId("{relay.peer_id}") already in relay_connections'),
                   20, interval=0.2, what=f"the relay {relay.addr} known already")
    assert all(len(listen_lines(b, c)) == 1 for c in circuits)
    assert b.alive()
