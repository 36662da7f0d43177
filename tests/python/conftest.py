"""Settings shared by the Python tests."""

from hypothesis import HealthCheck, settings

# A long run of the model-based crash test (test_crash_model.py):
#   pytest tests/python/test_crash_model.py --hypothesis-profile=crash-long
settings.register_profile(
    "crash-long", max_examples=400, stateful_step_count=60, deadline=None,
    suppress_health_check=list(HealthCheck))
