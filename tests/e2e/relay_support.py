"""Nodes of the internet lab that listen through its js-libp2p relays (Circuit Relay v2 servers that
are also DHT and AutoNAT peers): a node behind a NAT fails its reachability tests and, on the
relays' next identify, reserves a slot on each."""
import pytest

import dropnote_pb2 as pb
from conftest import wait_until
from internet_lab import InternetLab

LOOP = "dropnote_be::library::p2p_node::event_loop"
BEHAVIOUR = f"{LOOP}::handle_behavior_event"
LOG = f"info,{LOOP}=trace"


@pytest.fixture
def relay_lab(tmp_path):
    """relay_lab(nat_a=.., nat_b=.., relays=N): a lab whose bootstrap peers include N relays."""
    made = []

    def make(**options):
        lab = InternetLab(tmp_path, **options)
        made.append(lab)
        lab.start_bootstrap(relay=True)
        return lab

    yield make
    for lab in made:
        lab.stop()


def peer_id_of(node):
    lines = [l for l in node.log_lines("INFO") if "Local peer id: " in l]
    return lines[0].rsplit(" ", 1)[1] if lines else None


def start_node(lab, launch_node, host, **env):
    node = launch_node("--network-mode", "internet", join=lab[host],
                       env=lab.node_env(first_probe_ms=500, interval_ms=500, DROPNOTE_LOG=LOG, **env))
    assert node.dropnote_service().WaitForReady(pb.WaitForReadyRequest(), timeout=20).ready
    wait_until(lambda: peer_id_of(node), 20, what="the node's peer id")
    return node


def circuit_of(relay):
    """The circuit address a node behind a NAT listens on through `relay` (a LabPeer)."""
    return f"{relay.addr}/p2p-circuit"


def listen_lines(node, circuit):
    """The log lines that announce `circuit` as one of the node's listen addresses."""
    return [l for l in node.log_lines("TRACE") if f"Local node is listening on {circuit}/p2p/{peer_id_of(node)}" in l]


def await_reservation(lab, node, relay, listened_before=0):
    """Waits until `node` holds a reservation on `relay` and announces its circuit address (one
    more time than `listened_before`); answers the circuit address."""
    me = peer_id_of(node)
    wait_until(lambda: me in relay.command(cmd="reservations")["peers"], 20, interval=0.2,
               what=f"a reservation on the relay {relay.addr}")
    circuit = circuit_of(relay)
    wait_until(lambda: len(listen_lines(node, circuit)) > listened_before, 20, interval=0.2,
               what=f"the circuit listen address {circuit}")
    return circuit


def listening_through_relay(lab, launch_node, host, **env):
    """A node on `host` (with `env` added to its environment) that has failed its reachability
    tests and, after the next identify of each of the lab's relays, holds a reservation on each;
    answers it and its circuit addresses."""
    node = start_node(lab, launch_node, host, **env)
    me = peer_id_of(node)

    def rates():
        return [float(l.rsplit(" ", 1)[1]) for l in node.log_lines("TRACE") if "Reachability failure rate: " in l]

    wait_until(lambda: any(r > 0.3 for r in rates()), 40, interval=0.2, what="the failure rate above its threshold")
    for relay in lab.relays:
        wait_until(lambda: me in relay.command(cmd="connections")["peers"], 20, interval=0.2,
                   what=f"the node connected to the relay {relay.addr}")
        # The identify answer of the connection came before the tests failed: the relay's push
        # is the new identify that makes the node listen through it.
        assert relay.command(cmd="push")["event"] == "pushed"
    return node, [await_reservation(lab, node, relay) for relay in lab.relays]
