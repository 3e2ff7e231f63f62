"""Simulated hands and peers for the tests and the demo."""
