"""Adapters that plug a zuziz database into other frameworks.

Each adapter is a module of its own (``zuziz.integrations.langchain``) that
imports its framework when it is imported; neither ``import zuziz`` nor this
package loads any framework.
"""
